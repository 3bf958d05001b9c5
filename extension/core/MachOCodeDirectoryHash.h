#pragma once

#include "platform/errors/KorvelError.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvel {

class MachOCodeDirectoryError : public KorvelError {
public:
    enum class Case {
        unsupportedArchitecture,
        architectureMissing,
        architectureMismatch,
        malformed,
        codeSignatureMissing,
        sha256CodeDirectoryMissing,
    };

    MachOCodeDirectoryError(Case c, std::string payload = {}) : case_(c), payload_(std::move(payload)) {}
    static MachOCodeDirectoryError malformed(std::string reason) { return {Case::malformed, std::move(reason)}; }

    Case kind() const { return case_; }
    // The architecture name or the reason; empty for the cases without one.
    const std::string& payload() const { return payload_; }
    std::string errorDescription() const override;

private:
    Case case_;
    std::string payload_;
};

// Reads the SHA-256 code directory of one architecture from a thin or universal Mach-O image. Strict: every
// count, size and bound is tested before use. Offsets count from the start of the file.
class MachOCodeDirectoryHash {
public:
    using Bytes = std::span<const std::uint8_t>;

    struct CpuType {
        std::uint32_t type = 0;
        std::optional<std::uint32_t> subtype; // nothing: any subtype
    };
    struct Range {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
    };
    struct Candidate {
        std::uint32_t slot = 0;
        Range range;
    };

    // Lowercase hexadecimal SHA-256 of the architecture's SHA-256 CodeDirectory blob.
    static std::string sha256(Bytes file, const std::string& architecture);

    static std::optional<CpuType> cpuType(const std::string& architecture);
    static Range sliceRange(Bytes file, const std::string& architecture);
    static std::string imageDigest(Bytes file, Range slice, const std::string& architecture);
    static std::string codeDirectoryDigest(Bytes file, Range signature);
    static std::uint32_t readUInt32(Bytes file, std::int64_t offset, bool littleEndian);
    static std::uint64_t readUInt64(Bytes file, std::int64_t offset, bool littleEndian);
};

} // namespace korvel
