/*
 * Loads each language's JSON texts from the Qt resources and hands out sections and fields of them
 * by reference. A record is built by finding its section in the language's file and then checking
 * its fields one at a time. The parsed files are function-local statics, which is what keeps the
 * views given out by text() valid. Faults travel as DecodingError until recordFor's reader turns
 * them into a fatal stop.
 */
#include "app/copy/AppTexts.h"

#include <QFile>
#include <QString>
#include <QtGlobal>

#include <string>

namespace korvel {

namespace {

// The raw value doubles as the resource name: simplifiedChinese reads ":/texts/zh-Hans.json".
JsonValue load(AppLanguage language)
{
    const std::string tag(rawValue(language));
    QFile file(QStringLiteral(":/texts/%1.json").arg(QString::fromStdString(tag)));
    if (!file.open(QIODevice::ReadOnly)) {
        throw DecodingError(DecodingError::Case::valueNotFound, "", "no compiled texts for " + tag);
    }
    const QByteArray bytes = file.readAll();
    return parseJson(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

} // namespace

// These numbers are the case labels in file() and recordFor(), so all three must change together
// when a language is added; until then a new value would land on Japanese.
std::size_t AppTexts::index(AppLanguage language)
{
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return 0;
    case AppLanguage::english:
        return 1;
    default:
        return 2;
    }
}

const JsonValue& AppTexts::file(AppLanguage language)
{
    // Each language's file is read when it is first asked for: a launch needs only one of them.
    switch (index(language)) {
    case 0: {
        // If load throws, the static stays uninitialised and the next call tries again.
        static const JsonValue chinese = load(AppLanguage::simplifiedChinese);
        return chinese;
    }
    case 1: {
        static const JsonValue english = load(AppLanguage::english);
        return english;
    }
    default: {
        static const JsonValue japanese = load(AppLanguage::japanese);
        return japanese;
    }
    }
}

std::string_view AppTexts::text(const JsonValue& record, std::string_view field)
{
    if (!record.is_object())
        jsondetail::typeMismatch("object", record);
    const auto found = record.find(std::string(field));
    if (found == record.end()) {
        throw DecodingError(DecodingError::Case::keyNotFound, std::string(field), "no text for this field");
    }
    if (!found->is_string())
        throw DecodingError(DecodingError::Case::typeMismatch, std::string(field), "a text must be a string");
    // Bound by reference because the returned view points into the record; a local copy would
    // leave it dangling.
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty())
        throw DecodingError(DecodingError::Case::dataCorrupted, std::string(field), "empty text");
    return text;
}

std::string AppTexts::filled(std::string_view text, std::string_view value)
{
    std::string result(text);
    // Only the first "%1" is replaced: "Open %1 now" with "Settings" gives "Open Settings now".
    const auto at = result.find("%1");
    if (at != std::string::npos)
        result.replace(at, 2, value);
    return result;
}

const JsonValue& AppTexts::sectionOf(AppLanguage language, std::string_view section)
{
    const JsonValue& texts = file(language);
    if (!texts.is_object() || !texts.contains(std::string(section))) {
        throw DecodingError(DecodingError::Case::keyNotFound, std::string(section), "no such text record");
    }
    // The reference stays valid because it points into the static file.
    return texts.at(std::string(section));
}

void AppTexts::stop(AppLanguage language, std::string_view section, const DecodingError& error)
{
    // A string_view need not end in a null character, so the section is printed with an explicit
    // length, which printf-style formats take as int.
    qFatal("Interface texts %s/%.*s are incomplete: %s", std::string(rawValue(language)).c_str(), int(section.size()),
           section.data(), error.errorDescription().c_str());
}

} // namespace korvel
