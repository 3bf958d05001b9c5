#include "shared/models/TunnelCoreArtifactRequest.h"

#include "shared/models/ModelCoding.h"

#include "platform/json/Json.h"
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvel {

// The JSON members of TunnelCoreArtifactRequest, each named once.
constexpr auto tunnelCoreArtifactRequestMembers = std::tuple{
    modelcoding::required("version", &TunnelCoreArtifactRequest::version),
    modelcoding::required("sha256", &TunnelCoreArtifactRequest::sha256),
};

TunnelCoreArtifactRequest TunnelCoreArtifactRequest::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelCoreArtifactRequest>(json, tunnelCoreArtifactRequestMembers);
}

JsonValue TunnelCoreArtifactRequest::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelCoreArtifactRequestMembers);
}

TunnelCoreArtifactRequest::Manifest TunnelCoreArtifactRequest::Manifest::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    Manifest out;
    out.id = r.required<std::string>("id");
    out.version = r.required<std::string>("version");
    out.sha256 = r.required<std::string>("sha256");
    return out;
}

namespace {

bool isLowercaseSha256(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return contents.str();
}

// Bundles in the directory whose identifier is exactly the wanted one, in listing order.
void appendBundles(const std::filesystem::path& directory, const std::string& identifier,
                   std::vector<platform::Bundle>& out)
{
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error)
        return;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return;
        platform::Bundle candidate(it->path());
        if (candidate.bundleIdentifier() == identifier)
            out.push_back(std::move(candidate));
    }
}

std::optional<TunnelCoreArtifactRequest> artifactFromManifest(const platform::Bundle& bundle, const std::string& id,
                                                              const std::string& name)
{
    auto path = bundle.resourcePath(name, "json", "CoreArtifacts");
    if (!path)
        path = bundle.resourcePath(name, "json");
    if (!path)
        return std::nullopt;
    const auto contents = readWholeFile(*path);
    if (!contents)
        return std::nullopt;
    TunnelCoreArtifactRequest::Manifest manifest;
    try {
        manifest = TunnelCoreArtifactRequest::Manifest::decode(parseJson(*contents));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    if (manifest.id != id || manifest.version.empty() || !isLowercaseSha256(manifest.sha256))
        return std::nullopt;
    return TunnelCoreArtifactRequest{manifest.version, manifest.sha256};
}

} // namespace

std::optional<TunnelCoreArtifactRequest>
TunnelCoreArtifactRequest::installedArtifact(const std::string& id, const std::vector<std::string>& manifestNames,
                                             const platform::Bundle& bundle)
{
    std::vector<platform::Bundle> candidates{bundle};
    if (const auto identifier = bundle.bundleIdentifier()) {
        const std::string extensionIdentifier = *identifier + ".tunnel";
        appendBundles(bundle.builtInPlugInsDirectory(), extensionIdentifier, candidates);
        appendBundles(bundle.systemExtensionsDirectory(), extensionIdentifier, candidates);
    }
    for (const auto& candidate : candidates) {
        for (const auto& name : manifestNames) {
            if (auto artifact = artifactFromManifest(candidate, id, name))
                return artifact;
        }
    }
    return std::nullopt;
}

} // namespace korvel
