/*
 * Sends one HTTP request through Qt's network stack as a coroutine and turns the outcome into an
 * HTTPResponse or a URLError. send() checks the URL, builds and starts the Qt request, and ties
 * timers, size limits and cancellation to an Exchange shared with their callbacks. A callback that
 * wants to stop the request queues an abort to the main thread, which records the reason. The
 * resumed coroutine looks at that reason before Qt's own error. The network manager and TLS
 * settings live in a Session that running requests share.
 */
#include "platform/http/HTTP.h"

#include "platform/http/HTTPRequestsInFlight.h"
#include "platform/log/Milestones.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <qcoronetworkreply.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>

namespace korvel::platform {

namespace {

// Neither stores nor sends cookies.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
    bool insertCookie(const QNetworkCookie&) override { return false; }
};

// Why the transport itself stopped a request. Qt reports such an abort as OperationCanceledError
// whatever the cause, so the cause is kept here.
enum class AbortReason { none, cancelled, timedOut, tooLarge };

// Atomic so that httpRequestsInFlight() can be read from any thread.
std::atomic<std::size_t> requestsInFlightCount{0};

// Counts a request from its start to the end of its task.
struct InFlight {
    InFlight() { ++requestsInFlightCount; }
    ~InFlight() { --requestsInFlightCount; }
    // A copy would count down twice for one count up.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// Per-request state shared with the cancellation callback and the timers. Only touched on the main thread.
struct Exchange {
    // Turns null when the reply is deleted, so an abort still queued by then finds nothing to act
    // on.
    QPointer<QNetworkReply> reply;
    AbortReason reason = AbortReason::none;
    // Kept because the reply's error says only that the handshake failed; codeForSslErrors() needs
    // the details.
    QList<QSslError> sslErrors;
    bool receivedHeaders = false;

    void abort(AbortReason why)
    {
        // The first reason wins: with a time-out and a cancellation both queued, the second does
        // nothing. A finished reply is left alone, so a late abort cannot mark a complete answer
        // as failed.
        if (reason != AbortReason::none || !reply || reply->isFinished()) {
            return;
        }
        // Must be set before abort(), which can resume send() before it returns, and send() reads
        // the reason.
        reason = why;
        reply->abort();
    }
};

// Aborts on a later turn of the main loop: the callers may be on another thread (cancellation) or inside a
// timer's signal, and the awaiting coroutine resumes from within abort().
void abortLater(const std::shared_ptr<Exchange>& exchange, AbortReason why)
{
    // The application object is the receiver, so the abort runs in its thread. The lambda's shared
    // pointer keeps the state alive until then, even if the request has ended.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [exchange, why] { exchange->abort(why); }, Qt::QueuedConnection);
}

// Leaves destruction to the event loop. send() can resume and finish inside a signal of the reply
// it owns, where a direct delete would destroy the sender in the middle of its emission.
struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object) {
            object->deleteLater();
        }
    }
};

// Qt reports 4xx and 5xx statuses as network errors. These are answers to the caller: a 404
// arrives as ContentNotFoundError, and send() returns it as a response with its body.
bool isHTTPStatusError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

// A trust failure outranks a date failure: an expired certificate from an unknown issuer is untrusted.
int codeForSslErrors(const QList<QSslError>& errors)
{
    // Date problems are only noted while the loop goes on, since a later entry may be a trust
    // failure. Expired followed by self-signed gives untrusted; expired alone gives the bad date
    // code.
    bool badDate = false;
    bool notYetValid = false;
    for (const auto& error : errors) {
        switch (error.error()) {
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::HostNameMismatch:
        case QSslError::CertificateRevoked:
        case QSslError::InvalidCaCertificate:
        case QSslError::CertificateSignatureFailed:
        case QSslError::UnableToDecryptCertificateSignature:
        case QSslError::UnableToDecodeIssuerPublicKey:
        case QSslError::PathLengthExceeded:
        case QSslError::InvalidPurpose:
        case QSslError::AuthorityIssuerSerialNumberMismatch:
        case QSslError::SubjectIssuerMismatch:
        case QSslError::NoPeerCertificate:
        case QSslError::CertificateBlacklisted:
            return URLError::serverCertificateUntrusted;
        case QSslError::CertificateExpired:
        case QSslError::InvalidNotAfterField:
            badDate = true;
            break;
        case QSslError::CertificateNotYetValid:
        case QSslError::InvalidNotBeforeField:
            notYetValid = true;
            break;
        default:
            break;
        }
    }
    if (badDate) {
        return URLError::serverCertificateHasBadDate;
    }
    if (notYetValid) {
        return URLError::serverCertificateNotYetValid;
    }
    // Reached when the list is empty or holds only errors not classified above.
    return URLError::secureConnectionFailed;
}

// send() calls this only after it has ruled out its own aborts and the HTTP statuses that count as
// answers.
int codeForNetworkError(QNetworkReply::NetworkError error, const Exchange& exchange)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return URLError::cannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return URLError::networkConnectionLost;
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return URLError::cannotFindHost;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return URLError::timedOut;
    // A time-out or size abort made by Exchange never gets here; send() has already thrown for it.
    case QNetworkReply::OperationCanceledError:
        return URLError::cancelled;
    case QNetworkReply::SslHandshakeFailedError:
        return codeForSslErrors(exchange.sslErrors);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return URLError::notConnectedToInternet;
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return URLError::dataNotAllowed;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return URLError::httpTooManyRedirects;
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return URLError::userCancelledAuthentication;
    case QNetworkReply::ProtocolUnknownError:
        return URLError::unsupportedURL;
    case QNetworkReply::ProtocolFailure:
        return URLError::badServerResponse;
    case QNetworkReply::UnknownNetworkError:
        // Socket failures Qt does not name (unreachable network or host): before any answer the server was
        // never reached, afterwards the connection broke.
        return exchange.receivedHeaders ? URLError::networkConnectionLost : URLError::cannotConnectToHost;
    // Also takes HTTP status errors that came without a valid status.
    default:
        return exchange.receivedHeaders ? URLError::badServerResponse : URLError::unknown;
    }
}

std::string trimmed(std::string_view s)
{
    const auto begin = s.find_first_not_of(" \t");
    // Needed for empty or all-blank text: substr() would throw if it started at npos.
    if (begin == std::string_view::npos) {
        return {};
    }
    const auto end = s.find_last_not_of(" \t");
    // end is the index of the last kept character, hence the + 1: " ab " has begin 1 and end 2, so
    // 2 characters are taken.
    return std::string(s.substr(begin, end - begin + 1));
}

std::string asciiLower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

} // namespace

struct QtHTTPTransport::Impl {
    // What requests have in common. The manager may be used only in the thread it was created in,
    // so the transport must be constructed and send() run in that same thread.
    struct Session {
        QtHTTPTransportOptions options;
        QNetworkAccessManager manager;
        // Built at the first request: loading the TLS backend is a good part of the window's first frame.
        std::optional<QSslConfiguration> ssl;

        const QSslConfiguration& sslConfiguration()
        {
            if (ssl)
                return *ssl;
            QSslConfiguration made = QSslConfiguration::defaultConfiguration();
            // Without extra certificates the default configuration keeps its own certificate
            // authorities, and includeSystemCaCertificates is not consulted.
            if (!options.extraCaCertificatesPem.empty()) {
                // Reading the system store takes a while; it is read once per process.
                QList<QSslCertificate> certificates;
                if (options.includeSystemCaCertificates) {
                    static const QList<QSslCertificate> systemCertificates = QSslConfiguration::systemCaCertificates();
                    certificates = systemCertificates;
                }
                for (const auto& pem : options.extraCaCertificatesPem) {
                    // One PEM text may hold several certificates; each is added.
                    certificates += QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem);
                }
                // Replaces the whole list, which is why the system's certificates had to be added
                // by hand above.
                made.setCaCertificates(certificates);
            }
            // Offers only HTTP/1.1 in the TLS handshake, in line with send() turning HTTP/2 off.
            made.setAllowedNextProtocols({QByteArray("http/1.1")});
            return ssl.emplace(std::move(made));
        }
    };
    // Shared with every running request, so a request outlives a transport destroyed under it.
    std::shared_ptr<Session> session;
};

QtHTTPTransport::QtHTTPTransport(QtHTTPTransportOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->session = std::make_shared<Impl::Session>();
    auto& session = *impl_->session;
    session.options = std::move(options);
    // The manager takes ownership of the jar, so it is not deleted here.
    session.manager.setCookieJar(new NoCookieJar(&session.manager));
    session.manager.setCache(nullptr);
    session.manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // With this on, the manager would remember hosts that ask for it and turn later http URLs into
    // https ones.
    session.manager.setStrictTransportSecurityEnabled(false);
    // send() owns each reply and still reads it after it has finished, so the manager must not
    // delete it.
    session.manager.setAutoDeleteReplies(false);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
QtHTTPTransport::~QtHTTPTransport() = default;

std::size_t httpRequestsInFlight()
{
    return requestsInFlightCount.load();
}

Task<HTTPResponse> QtHTTPTransport::send(HTTPRequest request, CancellationToken token)
{
    // Declared first and so destroyed last: the request counts until the other locals are gone, on
    // a throw as well.
    const InFlight inFlight;
    // The code after the co_await must use this copy and not impl_, since the transport may be
    // gone by then.
    const std::shared_ptr<Impl::Session> session = impl_->session;
    // Tested before the URL, so a cancelled token wins over a bad URL and nothing is sent.
    if (token.isCancelled()) {
        throw URLError(URLError::cancelled);
    }

    // Strict mode makes a malformed URL invalid where the tolerant mode would try to repair it.
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(request.url.absoluteString()), QUrl::StrictMode);
    const auto scheme = request.url.scheme();
    // Also ensures that scheme holds a value before it is dereferenced below.
    if (!url.isValid() || !scheme || request.url.host().value_or("").empty()) {
        throw URLError(URLError::badURL, "URL cannot be sent");
    }
    if (*scheme != "https" && *scheme != "http") {
        throw URLError(URLError::unsupportedURL, "scheme " + *scheme);
    }

    QNetworkRequest qtRequest(url);
    qtRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qtRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Manual keeps Qt from adding cookies or remembered credentials; such headers go out only when
    // the caller sets them.
    qtRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qtRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qtRequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // A 3xx answer thus comes back as a response, and the caller decides whether to go on.
    qtRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    qtRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (request.priority == HTTPPriority::high)
        qtRequest.setPriority(QNetworkRequest::HighPriority);
    qtRequest.setTransferTimeout(0); // our own timers below decide, so a time-out is told apart from an abort
    qtRequest.setSslConfiguration(session->sslConfiguration());

    // Repeated names go out once, in the place of their first occurrence, values joined as HTTP allows.
    std::vector<std::pair<std::string, std::string>> merged;
    for (const auto& header : request.headers) {
        const std::string& name = header.first;
        // A caller's value that disagreed with the body would make the server misread where the
        // request ends.
        if (headerNamesEqual(name, "Content-Length")) {
            continue; // computed from the body
        }
        auto existing = std::find_if(merged.begin(), merged.end(),
                                     [&](const auto& added) { return headerNamesEqual(added.first, name); });
        if (existing == merged.end()) {
            merged.push_back(header);
        } else {
            // "Accept: a" followed by "accept: b" goes out as "Accept: a, b".
            existing->second += ", " + header.second;
        }
    }
    for (const auto& [name, value] : merged) {
        // setRawHeader() replaces an earlier value of the same name, so without the merge only the
        // last one would be sent.
        qtRequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }

    const QByteArray body(reinterpret_cast<const char*>(request.body.data()), qsizetype(request.body.size()));
    const QByteArray method = QByteArray::fromStdString(request.method);
    QNetworkAccessManager& manager = session->manager;
    QNetworkReply* started = nullptr;
    // Named by request, since several are often under way at once.
    const auto markStep = [marked = request.method + " " + request.url.path()](const char* step) {
        if (Milestones::enabled())
            Milestones::mark(std::string(step).append(" ").append(marked));
    };
    markStep("http: request handed to the network");
    // A GET or DELETE that has a body goes to sendCustomRequest() below, as the plain calls here
    // pass none on. Methods match by exact case.
    if (method == "GET" && body.isEmpty()) {
        started = manager.get(qtRequest);
    } else if (method == "HEAD") {
        started = manager.head(qtRequest);
    } else if (method == "POST") {
        started = manager.post(qtRequest, body);
    } else if (method == "PUT") {
        started = manager.put(qtRequest, body);
    } else if (method == "DELETE" && body.isEmpty()) {
        started = manager.deleteResource(qtRequest);
    } else {
        started = manager.sendCustomRequest(qtRequest, method, body);
    }
    // Owns the reply from here on, so every throw below releases it too.
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(started);

    auto exchange = std::make_shared<Exchange>();
    exchange->reply = reply.get();
    // The errors are only recorded. Nothing here tells the reply to ignore them, so the handshake
    // still fails. The signal can come more than once, hence the appending.
    QObject::connect(reply.get(), &QNetworkReply::sslErrors, reply.get(),
                     [exchange](const QList<QSslError>& errors) { exchange->sslErrors += errors; });

    // The idle limit is the shorter of the request's own time-out and the session's request time-out; the
    // session's resource time-out bounds the whole exchange whatever the request asks.
    auto idleLimit = session->options.requestTimeout;
    // Zero or less means the request sets no limit of its own. With the session's 10000 ms, a
    // request asking for 60000 gets 10000 and one asking for 3000 gets 3000.
    if (request.timeoutInterval.count() > 0) {
        idleLimit = std::min(idleLimit, request.timeoutInterval);
    }
    const std::unique_ptr<QTimer, DeleteLater> idleTimer(new QTimer);
    idleTimer->setSingleShot(true);
    idleTimer->setInterval(idleLimit);
    // Captures only the shared exchange and no locals of the coroutine, which may have ended when
    // the queued abort runs.
    QObject::connect(idleTimer.get(), &QTimer::timeout, [exchange] { abortLater(exchange, AbortReason::timedOut); });
    const std::unique_ptr<QTimer, DeleteLater> resourceTimer(new QTimer);
    resourceTimer->setSingleShot(true);
    // Unlike the idle timer, this one is never restarted, so a slow but steady transfer still
    // ends.
    resourceTimer->setInterval(session->options.resourceTimeout);
    QObject::connect(resourceTimer.get(), &QTimer::timeout,
                     [exchange] { abortLater(exchange, AbortReason::timedOut); });

    // Also the context of the connections below: Qt drops them when the timer is deleted, so
    // activity() never reaches a dead timer.
    QTimer* idle = idleTimer.get();
    // Starting a running timer sets it back to its full interval.
    const auto activity = [idle] { idle->start(); };
    // A body longer than the request allows is refused as soon as it is announced or has arrived, so an
    // answer never grows without bound in memory.
    const auto maximumBytes = static_cast<qint64>(std::min<std::size_t>(request.maximumResponseBytes, INT64_MAX));
    QNetworkReply* replyObject = reply.get();
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, idle,
                     [exchange, activity, replyObject, maximumBytes] {
                         exchange->receivedHeaders = true;
                         const QVariant declared = replyObject->header(QNetworkRequest::ContentLengthHeader);
                         // An answer without a declared length gives an invalid value and is left
                         // to the progress check below. With the default limit of 8388608 bytes, a
                         // declared 8388609 is refused and exactly 8388608 passes.
                         if (declared.isValid() && declared.toLongLong() > maximumBytes) {
                             abortLater(exchange, AbortReason::tooLarge);
                         }
                         activity();
                     });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, idle,
                     [exchange, activity, maximumBytes](qint64 received, qint64) {
                         // Catches a body that declares no length.
                         if (received > maximumBytes) {
                             abortLater(exchange, AbortReason::tooLarge);
                         }
                         activity();
                     });
    // Sent bytes count as activity too, so a long upload does not hit the idle limit while it
    // moves.
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, idle, activity);
    QObject::connect(reply.get(), &QNetworkReply::encrypted, idle, [activity, markStep] {
        markStep("http: connection encrypted");
        activity();
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, idle, activity);
    // Both limits run from here, so name lookup, connecting and the handshake count against them.
    idleTimer->start();
    resourceTimer->start();

    // The callback may run on another thread, so it only queues the abort. One that runs after the
    // reply has finished changes nothing; the token itself is asked again after the wait.
    const CancellationRegistration registration(token, [exchange] { abortLater(exchange, AbortReason::cancelled); });

    // Resumes once the reply has finished, whether by an answer, an error or an abort. Failures do
    // not throw here; they are read from the reply below.
    co_await reply.get();
    markStep("http: answer received");
    // The timers are deleted only on a later turn of the loop and could still fire before that.
    idleTimer->stop();
    resourceTimer->stop();

    // The token is asked as well because its abort may still be queued when the reply finishes.
    // Cancellation therefore wins over a time-out and even over a complete answer.
    if (exchange->reason == AbortReason::cancelled || token.isCancelled()) {
        throw URLError(URLError::cancelled);
    }
    if (exchange->reason == AbortReason::timedOut) {
        throw URLError(URLError::timedOut, "no answer within the time allowed");
    }
    if (exchange->reason == AbortReason::tooLarge) {
        throw URLError(URLError::dataLengthExceedsMaximum, "answer longer than the request allows");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto error = reply->error();
    // An HTTP error status is let through only if a status really arrived. A connection that
    // breaks in the middle of a 200 body has a status but is not a status error, so it throws and
    // no partial body is returned.
    if (error != QNetworkReply::NoError && !(isHTTPStatusError(error) && status.isValid())) {
        throw URLError(codeForNetworkError(error, *exchange), reply->errorString().toStdString());
    }
    if (!status.isValid()) {
        throw URLError(URLError::badServerResponse, "no HTTP status");
    }

    HTTPResponse response;
    response.statusCode = status.toInt();
    response.url = request.url; // redirects are never followed
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        response.headers.emplace_back(name.toStdString(), value.toStdString());
    }
    if (auto contentType = response.header("Content-Type")) {
        // "Application/JSON; charset=utf-8" gives "application/json". Without a semicolon find()
        // returns npos and the whole value is used. If nothing is left, mimeType stays empty.
        auto type = asciiLower(trimmed(std::string_view(*contentType).substr(0, contentType->find(';'))));
        if (!type.empty()) {
            response.mimeType = std::move(type);
        }
    }
    if (auto length = response.header("Content-Length")) {
        const auto text = trimmed(*length);
        std::int64_t value = -1;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be one non-negative number that fits: "12, 12", "-5" or an
        // overflowing value leaves the length at -1, meaning unknown.
        if (ec == std::errc() && end == text.data() + text.size() && value >= 0) {
            response.expectedContentLength = value;
        }
    }
    const QByteArray data = reply->readAll();
    // Size aborts are queued, so a short transfer can finish before one runs, and its reason then
    // stays none. This check still enforces the limit in that case.
    if (static_cast<std::size_t>(data.size()) > request.maximumResponseBytes) {
        throw URLError(URLError::dataLengthExceedsMaximum, "answer longer than the request allows");
    }
    response.body.assign(data.begin(), data.end());
    co_return response;
}

} // namespace korvel::platform
