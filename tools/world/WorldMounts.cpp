/*
 * Rearranges the mounts of the calling process so that programs started in it see a substitute
 * hosts file, resolver file and certificate folder. isolateMounts drives the steps in a fixed
 * order: cut propagation, replace /run, then lay files over /etc, since those may be links into
 * /run. Helpers report failure as text built from errno, and an empty string means success, so the
 * first non-empty result ends the run.
 */
#include "tools/world/WorldMounts.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace korvel::world {

namespace {

// Reads errno, so call it straight after the failing call, before another call can overwrite it.
std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string bind(const std::filesystem::path& source, const std::filesystem::path& target)
{
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failure("binding " + target.string());
    return {};
}

// The file a path names after its symbolic links, as far as they lead.
std::filesystem::path followLinks(std::filesystem::path path)
{
    // The limit makes a circle of links end; after eight hops the path reached so far is returned.
    // A missing target is not a link, so a dangling link yields the path it names.
    for (int hops = 0; hops < 8; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(path, error))
            return path;
        const auto target = std::filesystem::read_symlink(path, error);
        if (error)
            return path;
        // A relative target counts from the link's own folder: /etc/resolv.conf pointing to
        // ../run/x/resolv.conf becomes /run/x/resolv.conf. Without the normalising it would stay
        // /etc/../run/x/resolv.conf and miss the /run/ prefix test in cover.
        path = target.is_absolute() ? target : (path.parent_path() / target).lexically_normal();
    }
    return path;
}

// Puts the text over a file of the machine: a bind mount of a file of the world, or, where the machine's file
// is a link into the world's fresh /run, a file made there.
std::string cover(const std::filesystem::path& target, const std::string& text, const std::filesystem::path& folder)
{
    const auto file = followLinks(target);
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        if (!file.string().starts_with("/run/"))
            return target.string() + " leads outside /run, to nothing";
        std::filesystem::create_directories(file.parent_path(), error);
        std::ofstream(file) << text;
        return {};
    }
    const auto source = folder / target.filename();
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // bind.
    std::ofstream(source) << text;
    return bind(source, file);
}

// The subject-name hash OpenSSL looks certificates up by in a folder.
std::string subjectHash(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate)
        return {};
    char name[16];
    // Pads to eight hex digits, so a hash of 0x1a2b3c gives 001a2b3c.
    std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(certificate));
    X509_free(certificate);
    return name;
}

} // namespace

std::string isolateMounts(const std::filesystem::path& folder, const WorldFiles& files)
{
    // Must come first: under shared propagation the later mounts would also appear in the parent
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("making the mounts private");
    std::filesystem::create_directories(folder);

    // The user's runtime folder is moved aside and back over the fresh /run.
    std::filesystem::path runtime;
    const auto aside = folder / "user-runtime";
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && std::string(value).starts_with("/run/")) {
        std::error_code error;
        if (std::filesystem::is_directory(value, error)) {
            runtime = value;
            std::filesystem::create_directories(aside);
            // Recursive, so that mounts beneath the runtime folder come along.
            if (::mount(runtime.c_str(), aside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return failure("keeping " + runtime.string());
        }
    }
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return failure("a private /run");
    ::mkdir("/run/wireguard", 0700);
    ::mkdir("/run/korvelvpn", 0755);
    if (!runtime.empty()) {
        // The fresh tmpfs is empty, so a path such as /run/user/1000 must be made again as a mount
        // point.
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        if (::mount(aside.c_str(), runtime.c_str(), nullptr, MS_MOVE, nullptr) != 0)
            return failure("putting back " + runtime.string());
    }

    if (auto failed = cover("/etc/hosts", files.hosts, folder); !failed.empty())
        return failed;
    if (auto failed = cover("/etc/resolv.conf", files.resolvConf, folder); !failed.empty())
        return failed;

    const auto certificates = folder / "certificates";
    std::filesystem::create_directories(certificates);
    const auto hash = subjectHash(files.caCertificatePem);
    if (hash.empty())
        return "the world's certificate authority is unreadable";
    // OpenSSL looks for the hash plus a counter, 0 being the first; the bundle below serves
    // programs that read one file.
    std::ofstream(certificates / (hash + ".0")) << files.caCertificatePem;
    std::ofstream(certificates / "ca-certificates.crt") << files.caCertificatePem;
    std::error_code error;
    const auto system = followLinks("/etc/ssl/certs");
    if (std::filesystem::is_directory(system, error))
        return bind(certificates, system);
    return {};
}

} // namespace korvel::world
