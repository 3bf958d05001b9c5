#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/json/Json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

// The interface texts of each language as compiled into the binary from app/copy/texts/<tag>.json: one object
// per text record ("app", "accountPrivacy") mapping field names to texts. Each file is read and parsed once, when
// its language is first asked for, and kept for the life of the process, so records may refer to its texts.
class AppTexts {
public:
    // The parsed file of a language; throws DecodingError when it is missing or not valid JSON.
    static const JsonValue& file(AppLanguage language);

    // The text of one field in a record object: present, a string and not empty, else DecodingError.
    static std::string_view text(const JsonValue& record, std::string_view field);

    // The text with its one "%1" replaced by value; the text as it is when it holds none.
    static std::string filled(std::string_view text, std::string_view value);

    // The text record of a language, read once from its section of the file (Record::textSection) and kept. The
    // texts are part of the build, so a fault here is a build defect: it stops the program with the reason.
    // simplifiedChinese and english give their records; any other value gives the Japanese one.
    template <class Record> static const Record& recordFor(AppLanguage language)
    {
        // Each language's record is read when it is first asked for, like its file.
        switch (index(language)) {
        case 0: {
            static const Record chinese = read<Record>(AppLanguage::simplifiedChinese);
            return chinese;
        }
        case 1: {
            static const Record english = read<Record>(AppLanguage::english);
            return english;
        }
        default: {
            static const Record japanese = read<Record>(AppLanguage::japanese);
            return japanese;
        }
        }
    }

private:
    static std::size_t index(AppLanguage language);
    template <class Record> static Record read(AppLanguage language)
    {
        try {
            return Record::decode(sectionOf(language, Record::textSection));
        } catch (const DecodingError& error) {
            stop(language, Record::textSection, error);
        }
    }
    static const JsonValue& sectionOf(AppLanguage language, std::string_view section);
    [[noreturn]] static void stop(AppLanguage language, std::string_view section, const DecodingError& error);
};

} // namespace korvel
