/*
 * Turns JSON bodies into length-prefixed frames and back, and translates start options, stop
 * details and errors to and from JSON members. Received bytes enter through append, which checks
 * headers and counts complete frames; next then takes them one at a time, and FrameDeadline reads
 * the reader's counters to steer a timer. Encoders and decoders are pairs and must change
 * together, since a decoder looks for the member names its encoder writes.
 */
#include "platform/vpn/VPNControlProtocol.h"

#include "platform/text/Text.h"
#include "platform/vpn/VPNConnectionError.h"
#include "platform/vpn/VPNProfile.h"

#include <cmath>
#include <stdexcept>

namespace korvel::platform::vpncontrol {

Bytes frame(const JsonValue& body, std::size_t maximumFrameBytes)
{
    const auto text = writeJson(body);
    // Tested before the cast to 32 bits below; an empty body is refused because append treats a
    // zero length as a broken stream.
    if (text.empty() || text.size() > maximumFrameBytes)
        throw std::length_error("a control frame exceeds its size limit");
    Bytes out;
    out.reserve(4 + text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    // Highest byte first: a body of 300 bytes, 0x12c, gets the header 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>((size >> shift) & 0xff));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::uint32_t FrameReader::lengthAt(std::size_t offset) const
{
    std::uint32_t length = 0;
    // The cast to an unsigned byte matters where char is signed: 0xff would otherwise widen to
    // 0xffffffff and overwrite the higher bytes already gathered.
    for (std::size_t i = 0; i < 4; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(buffer_[offset + i]);
    return length;
}

// scanned_ moves over complete frames only. With 10 bytes whose first header says 3, it becomes 7,
// one frame is complete and the other 3 bytes wait as a partial header.
bool FrameReader::append(const char* data, std::size_t size)
{
    if (broken_)
        return false;
    buffer_.append(data, size);
    while (buffer_.size() - scanned_ >= 4) {
        const auto length = lengthAt(scanned_);
        if (length == 0 || length > maximum_) {
            // Complete frames not yet taken are discarded too; the flag stays set, so later
            // appends fail and next returns nothing.
            broken_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
            consumed_ = scanned_ = complete_ = 0;
            return false;
        }
        // The loop condition guarantees the 4 header bytes, so this subtraction cannot wrap.
        if (buffer_.size() - scanned_ - 4 < length)
            break;
        scanned_ += 4 + static_cast<std::size_t>(length);
        ++complete_;
        // Unlike complete_, this never goes down, which lets framesStarted tell one unfinished
        // frame from a later one.
        ++completed_;
    }
    return true;
}

std::size_t FrameReader::bytesWanted() const
{
    // With a header that says 10 and 6 bytes waiting, the result is 4 + 10 - 6 = 8; with nothing
    // waiting it is 4, a whole header.
    const auto waiting = buffer_.size() - scanned_;
    if (waiting < 4)
        return 4 - waiting;
    return 4 + static_cast<std::size_t>(lengthAt(scanned_)) - waiting;
}

std::optional<JsonValue> FrameReader::next()
{
    if (broken_ || complete_ == 0)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(lengthAt(consumed_));
    // The view points into buffer_, so parsing must end before the erase below.
    const std::string_view body(buffer_.data() + consumed_ + 4, length);
    std::optional<JsonValue> value;
    try {
        value = parseJson(body);
    } catch (...) {
        // The bad frame counts as taken, so another call goes on with the frame behind it instead
        // of failing on the same one.
        consumed_ += 4 + length;
        --complete_;
        throw;
    }
    consumed_ += 4 + length;
    --complete_;
    // Taken bytes go once they are all there is, or once they outweigh what waits, so taking stays linear.
    if (consumed_ == buffer_.size() || consumed_ >= buffer_.size() - consumed_) {
        // scanned_ counts from the buffer's start and has to drop by the same amount: with 150
        // bytes, 100 taken and scanned_ at 140, it becomes 40.
        buffer_.erase(0, consumed_);
        scanned_ -= consumed_;
        consumed_ = 0;
        if (buffer_.empty() && buffer_.capacity() > (64u << 10))
            buffer_.shrink_to_fit();
    }
    // By now the frame has been taken, so this throw too leaves the reader at the next one.
    if (!value->is_object())
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "a control frame is not a JSON object");
    return value;
}

// A frame's first byte raises framesStarted, further bytes do not. A first partial frame gives 1
// against timed_ 0, so start; more of it gives keep; when it completes and the next begins in the
// same read, the count is 2, so start again.
FrameDeadline::Action FrameDeadline::after(const FrameReader& reader)
{
    if (!reader.partial())
        return Action::stop;
    const auto current = reader.framesStarted();
    if (current == timed_)
        return Action::keep;
    timed_ = current;
    return Action::start;
}

JsonValue encodeOptions(const ProviderOptions& options)
{
    auto out = JsonValue::object();
    for (const auto& [key, value] : options) {
        JsonValue entry = JsonValue::object();
        if (const auto* data = std::get_if<Bytes>(&value)) {
            entry["kind"] = "data";
            entry["value"] = text::base64Encode(*data);
        } else if (const auto* string = std::get_if<std::string>(&value)) {
            entry["kind"] = "string";
            entry["value"] = *string;
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            entry["kind"] = "integer";
            entry["value"] = *integer;
        } else if (const auto* real = std::get_if<double>(&value)) {
            // JSON has no notation for infinity or NaN, so such a value could not reach the other
            // side.
            if (!std::isfinite(*real))
                throw std::invalid_argument("a start option is not a finite number");
            entry["kind"] = "double";
            entry["value"] = *real;
        } else {
            entry["kind"] = "bool";
            entry["value"] = std::get<bool>(value);
        }
        out[key] = std::move(entry);
    }
    return out;
}

ProviderOptions decodeOptions(const JsonValue& value)
{
    if (!value.is_object())
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "start options are not an object");
    ProviderOptions options;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto& entry = it.value();
        if (!entry.is_object() || !entry.contains("kind") || !entry.contains("value") || !entry["kind"].is_string())
            throw DecodingError(DecodingError::Case::dataCorrupted, "", "a start option is malformed");
        const auto kind = entry["kind"].get<std::string>();
        const auto& raw = entry["value"];
        if (kind == "data" && raw.is_string()) {
            auto data = text::base64Decode(raw.get<std::string>());
            if (!data)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a start option's data is not base64");
            options[it.key()] = std::move(*data);
        } else if (kind == "string" && raw.is_string()) {
            options[it.key()] = raw.get<std::string>();
        } else if (kind == "integer" && raw.is_number_integer()) {
            options[it.key()] = raw.get<std::int64_t>();
        } else if (kind == "double" && raw.is_number()) {
            // Integers pass as well, so both 3 and 3.0 decode to the double 3.0.
            options[it.key()] = raw.get<double>();
        } else if (kind == "bool" && raw.is_boolean()) {
            options[it.key()] = raw.get<bool>();
        } else {
            throw DecodingError(DecodingError::Case::dataCorrupted, "", "a start option has an unknown kind");
        }
    }
    return options;
}

void encodeStopKind(JsonValue& request, TunnelStopKind kind)
{
    request["replacing"] = kind == TunnelStopKind::replacing;
}

TunnelStopKind decodeStopKind(const JsonValue& request)
{
    if (!request.contains("replacing") || request["replacing"].is_null())
        return TunnelStopKind::plain;
    if (!request["replacing"].is_boolean())
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "a stop's replacing member is not a Boolean");
    return request["replacing"].get<bool>() ? TunnelStopKind::replacing : TunnelStopKind::plain;
}

void encodePauseEnd(JsonValue& request, std::optional<Date> until)
{
    if (until)
        request["pausedUntil"] = until->timeIntervalSince1970();
}

std::optional<Date> decodePauseEnd(const JsonValue& request)
{
    if (!request.contains("pausedUntil") || request["pausedUntil"].is_null())
        return std::nullopt;
    const auto& value = request["pausedUntil"];
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "a stop's pause end is not a time");
    return Date::fromUnixSeconds(value.get<double>());
}

// Rethrowing is how the type behind an exception_ptr is found, so the error must not be null. The
// enumerator's number goes on the wire, so reordering a Case changes what a peer with the former
// order reads.
JsonValue encodeError(std::exception_ptr error)
{
    JsonValue out = JsonValue::object();
    try {
        std::rethrow_exception(error);
    } catch (const VPNConnectionError& e) {
        out["domain"] = "connection";
        out["case"] = static_cast<std::int64_t>(e.kind);
        out["detail"] = e.detail;
    } catch (const VPNPreferencesError& e) {
        out["domain"] = "preferences";
        out["case"] = static_cast<std::int64_t>(e.kind);
        out["detail"] = e.detail;
    } catch (const std::exception& e) {
        out["domain"] = "other";
        out["case"] = 0;
        out["detail"] = std::string(e.what());
    } catch (...) {
        out["domain"] = "other";
        out["case"] = 0;
        out["detail"] = "unknown error";
    }
    return out;
}

std::exception_ptr decodeError(const JsonValue& value)
{
    const auto text = [&](const char* key) {
        return value.is_object() && value.contains(key) && value[key].is_string() ? value[key].get<std::string>()
                                                                                  : std::string();
    };
    const auto domain = text("domain");
    const auto detail = text("detail");
    const std::int64_t number = value.is_object() && value.contains("case") && value["case"].is_number_integer()
                                    ? value["case"].get<std::int64_t>()
                                    : -1;
    // The upper bound names the last enumerator and must follow when one is appended. Case 2
    // becomes stopping, whereas 9 lies past coreChanged at 8 and becomes a runtime_error with the
    // detail.
    if (domain == "connection" && number >= 0 &&
        number <= static_cast<std::int64_t>(VPNConnectionError::Case::coreChanged))
        return std::make_exception_ptr(VPNConnectionError(static_cast<VPNConnectionError::Case>(number), detail));
    if (domain == "preferences" && number >= 0 &&
        number <= static_cast<std::int64_t>(VPNPreferencesError::Case::notPermitted))
        return std::make_exception_ptr(VPNPreferencesError(static_cast<VPNPreferencesError::Case>(number), detail));
    return std::make_exception_ptr(std::runtime_error(detail.empty() ? "the tunnel host failed" : detail));
}

} // namespace korvel::platform::vpncontrol
