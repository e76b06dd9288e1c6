// The API key and the etcd password from service manager credentials, and their removal from the
// environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vornd/frame/frame.h"

extern char** environ;

namespace vornd {
namespace {

std::optional<std::string> read_credential(const EnvLookup& lookup, const char* name,
                                           std::string* error) {
    error->clear();
    const char* dir = lookup("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    std::string path = std::string(dir) + "/" + name;
    // Non-blocking, so that a FIFO put in the credential's place can't hold start-up.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;  // no credential: the environment decides
        *error = "cannot open the credential " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string key;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *error = "cannot read the credential " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        *error = "the credential " + path + " is not a regular file";
    } else if (info.st_size > static_cast<off_t>(kMaxCredentialBytes)) {
        *error = "the credential " + path + " is larger than " +
                 std::to_string(kMaxCredentialBytes) + " bytes";
    } else {
        char chunk[512];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                *error = "cannot read the credential " + path + ": " + std::strerror(errno);
                break;
            }
            if (got == 0) break;
            key.append(chunk, static_cast<size_t>(got));
            // A file that grows while it is read is still bounded.
            if (key.size() > kMaxCredentialBytes) {
                *error = "the credential " + path + " is larger than " +
                         std::to_string(kMaxCredentialBytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    if (!error->empty()) {
        ::explicit_bzero(key.data(), key.size());
        return std::nullopt;
    }
    // Editors and `echo` end the file with a line break; it is no part of the key.
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    return key;
}

}  // namespace

std::optional<std::string> read_key_credential(const EnvLookup& lookup, std::string* error) {
    return read_credential(lookup, kKeyCredentialName, error);
}

bool apply_fleet_password_credential(const EnvLookup& lookup, Config* out, std::string* error) {
    std::string why;
    std::optional<std::string> password =
        read_credential(lookup, kFleetPasswordCredentialName, &why);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    if (password) out->FLEET_PASSWORD = std::move(*password);
    return true;
}

bool apply_key_credential(const EnvLookup& lookup, Config* out, std::string* error) {
    std::string why;
    std::optional<std::string> key = read_key_credential(lookup, &why);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    // The credential wins over VORN_API_KEY: it never sat in the process environment.
    if (key) out->API_KEY = std::move(*key);
    return true;
}

void scrub_environment_variable(const char* name) {
    size_t length = std::strlen(name);
    // /proc/PID/environ shows the bytes the process started with, wherever environ points now:
    // the value is overwritten where it lies before the variable is dropped.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            char* value = *entry + length + 1;
            ::explicit_bzero(value, std::strlen(value));
        }
    }
    ::unsetenv(name);
}

}  // namespace vornd
