#pragma once

#include <exception>
#include <string>

namespace korvel {

// Base of every typed error the system throws. what() returns the same text as errorDescription(), built once
// at a stable address: one error object is rethrown to every awaiter and may be described on several threads.
class KorvelError : public std::exception {
public:
    KorvelError() = default;
    // Copies take the description lock: another thread may be writing the first text of the source.
    KorvelError(const KorvelError& other) noexcept;
    KorvelError& operator=(const KorvelError& other) noexcept;
    ~KorvelError() override = default;
    virtual std::string errorDescription() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatCache_;
};

} // namespace korvel
