// The API key and the etcd password from service manager credentials, and their removal from the
// environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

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
    return key;
}

// Editors and `echo` end the file with a line break; it is no part of the secret.
void drop_trailing_line_break(std::string* text) {
    if (!text->empty() && text->back() == '\n') text->pop_back();
    if (!text->empty() && text->back() == '\r') text->pop_back();
}

// The key file may explain itself (the package installs it holding comments only): lines whose
// first character besides blanks is '#', and lines of blanks only, are no part of the key. The
// other lines, each less its line break, are the key; none at all is an empty key.
std::string key_from_credential_text(const std::string& text) {
    std::string key;
    key.reserve(text.size());  // no reallocation leaves a copy of the key behind
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t first = line.find_first_not_of(" \t");
        bool skipped = first == std::string_view::npos || line[first] == '#';
        if (!skipped) {
            if (!key.empty()) key += '\n';
            key.append(line);
        }
        start = end + 1;
    }
    return key;
}

}  // namespace

std::optional<std::string> read_key_credential(const EnvLookup& lookup, std::string* error) {
    std::optional<std::string> text = read_credential(lookup, kKeyCredentialName, error);
    if (!text) return std::nullopt;
    std::string key = key_from_credential_text(*text);
    ::explicit_bzero(text->data(), text->size());
    return key;
}

bool apply_fleet_password_credential(const EnvLookup& lookup, Config* out, std::string* error) {
    std::string why;
    std::optional<std::string> password =
        read_credential(lookup, kFleetPasswordCredentialName, &why);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    if (password) {
        // A password may well begin with '#': its file has no comment lines.
        drop_trailing_line_break(&*password);
        out->FLEET_PASSWORD = std::move(*password);
    }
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
