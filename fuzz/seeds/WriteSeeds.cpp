// Writes the seed corpora of the fuzz targets from the test fixtures: fuzz/corpus/<target>/<name>.
// Run from the repository root after a build with tests: build/fuzz/korvel_fuzz_seeds fuzz/corpus
#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/text/Text.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "tests/shared/api/ManifestTestSupport.h"
#include "tests/shared/credentials/CredentialsTestSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Builds seed inputs from test fixtures and writes them to one folder per fuzz target under the
// root given on the command line. main sets the root before the first write. Fixture texts go
// straight to the target they suit, and many also enter a shared set of documents. That set is
// written out last, to the three targets that take general JSON, so anything meant for them must
// be inserted before the final loop.
fs::path root;

// Creates the target's folder when needed and replaces a file of the same name. Files from an
// earlier run under other names stay.
void write(const std::string& target, const std::string& name, const std::string& content)
{
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
}

// Every object inside a document, once each: seeds for the records a document is made of.
void collectObjects(const JsonValue& value, std::set<std::string>& out)
{
    if (value.is_object())
        out.insert(writeJson(value));
    if (value.is_object() || value.is_array()) {
        for (const auto& item : value)
            collectObjects(item, out);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    std::set<std::string> documents;

    for (auto lane : {fixtures::TunnelFixtureLane::wireGuard, fixtures::TunnelFixtureLane::xrayFlexiblePort}) {
        const std::string laneName = lane == fixtures::TunnelFixtureLane::wireGuard ? "wireguard" : "xray";
        const JsonValue signedJson = fixtures::SignedTunnelConfigurationBuilder(lane).json();
        // Three variants per lane, so six files in all. Only the first is also taken apart into
        // documents.
        write("verification_chain", laneName + "-signed.json", writeJson(signedJson));
        write("verification_chain", laneName + "-local-digest.json",
              writeJson(fixtures::SignedTunnelConfigurationBuilder(lane).signedWithLocalDigest().json()));
        write("verification_chain", laneName + "-unsigned.json", writeJson(fixtures::tunnelConfigurationJson(lane)));
        collectObjects(signedJson, documents);
    }

    const test::ManifestSigner signer;
    for (std::uint64_t version : {1, 3}) {
        const auto envelope = signer.sign(test::sampleManifest(version));
        const auto text = writeJson(envelope.encode());
        // Named: GCC 12 at -O3 reads "v" + a temporary string as an overflow.
        const std::string number = std::to_string(version);
        write("manifest_verifier", "v" + number + ".json", text);
        documents.insert(text);
    }
    write("manifest_verifier", "three-endpoints.json",
          writeJson(signer
                        .sign(test::sampleManifest(
                            4, {"https://api.example.com", "https://edge.example.net", "https://api.example.co.uk"}))
                        .encode()));

    const auto record = credtest::completeRecord();
    const auto recordText = stringFromBytes(record.keychainData());
    write("lease_journal", "complete.json", recordText);
    documents.insert(recordText);

    // The text is optional: when the bundle yields none, this seed is left out and the run goes
    // on.
    PersistedCredentialBundle bundle;
    bundle.generation = 4;
    bundle.snapshot.accountId = "acct-0001-0002";
    bundle.snapshot.deviceId = "device-01";
    bundle.snapshot.sessionToken = "session-token-0123456789";
    if (auto text = canonicalCredentialBundleJSON(bundle)) {
        write("credential_bundle", "snapshot.json", *text);
        documents.insert(*text);
    }

    // mkdtemp replaces the X's in place, so the pattern must be a writable string that outlives
    // dir, which points into it. On failure it returns null and only the keychain seed is skipped.
    std::string pattern = (fs::temp_directory_path() / "korvel-seeds-XXXXXX").string();
    if (const char* dir = ::mkdtemp(pattern.data())) {
        {
            // The inner scope destroys the keychain object before its folder is read below.
            platform::FileKeychain keychain(fs::path(dir) / "kc");
            platform::KeychainItemAttributes attributes;
            attributes.service = "com.korvel.vpn";
            attributes.account = "account";
            attributes.accessGroup = "TEAM.com.korvel.vpn.shared";
            attributes.label = "label";
            keychain.add(attributes, bytesFromString("secret"));
        }
        for (const auto& entry : fs::directory_iterator(fs::path(dir) / "kc")) {
            // Other files in the folder are not seeds. Every match is written to the same
            // item.json, so the last one read stays there, while documents receives each text.
            if (entry.path().extension() != ".item")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            write("keychain_item", "item.json", content.str());
            documents.insert(content.str());
        }
        fs::remove_all(dir);
    }

    // Dates with Z and with offsets, with and without fractions, then base64 in both alphabets,
    // padded and unpadded, and the empty text. A file is named by its position, t0 to t10, so a
    // new text belongs at the end if the existing names are to keep their content.
    const std::vector<std::string> texts = {
        "2026-12-17T09:08:19Z",
        "2026-12-17T09:08:19-05:00",
        "2026-12-17T09:08:19.123+09:30",
        "2024-02-29T23:59:59.999999999Z",
        "0001-01-01T00:00:00Z",
        "Zm8=",
        "Zg==",
        "+/+/",
        "AAECAwQFBgcICQ",
        "-_-_",
        "",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string number = std::to_string(i);
        write("text_codecs", "t" + number, texts[i]);
    }

    // The set iterates in sorted order, so numbers follow the text and not the order of insertion;
    // a new document can shift the names of those after it.
    std::size_t n = 0;
    for (const auto& document : documents) {
        const std::string number = std::to_string(n++);
        const std::string name = "d" + number + ".json";
        write("json_reader", name, document);
        write("wire_records", name, document);
        write("models", name, document);
    }
    return 0;
}
