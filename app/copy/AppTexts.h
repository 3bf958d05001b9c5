#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/json/Json.h"

#include <string_view>

namespace korvel {

// The interface texts of each language as compiled into the binary from app/copy/texts/<tag>.json: one object
// per text record ("app", "accountPrivacy") mapping field names to texts. Each file is read and parsed once and
// kept for the life of the process, so records may refer to its texts.
class AppTexts {
public:
    // The parsed file of a language; throws DecodingError when it is missing or not valid JSON.
    static const JsonValue& file(AppLanguage language);

    // The text of one field in a record object: present, a string and not empty, else DecodingError.
    static std::string_view text(const JsonValue& record, std::string_view field);

    // The record `section` of a language's file. The texts are part of the build, so a fault here is a build
    // defect: it stops the program with the reason.
    template <class Record> static Record record(AppLanguage language, std::string_view section)
    {
        try {
            return Record::decode(sectionOf(language, section));
        } catch (const DecodingError& error) {
            stop(language, section, error);
        }
    }

private:
    static const JsonValue& sectionOf(AppLanguage language, std::string_view section);
    [[noreturn]] static void stop(AppLanguage language, std::string_view section, const DecodingError& error);
};

} // namespace korvel
