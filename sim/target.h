// Which buffer types the simulator serves, and where a buffer delivers.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "sim/protocol.h"

namespace qv::sim {

enum class BufferKind { Storage, Sftp, Ftp, Smtp, Http, Unknown };

// The accepted-type rule: the kind of a buffer type, by case-sensitive
// substring as the plugin tests it.
BufferKind buffer_kind(std::string_view buffer_type);

// Where a buffer delivers its clips.
struct Target {
    BufferKind kind;
    std::string directory; // the file:// URL's directory or the storage directory;
                           // empty for a network target, which is never contacted
    std::string url;       // the upload_url, empty for a storage id
};

// Why a buffer cannot be served: a D-Bus error name and a message (masked).
struct Refusal {
    std::string error_name;
    std::string message;
};

// The target of a buffer of buffer_type with the client parameters table, or
// why there is none:
// - "SFTP", "FTP", "SMTP", "HTTP" types need an "upload_url" of the scheme
//   sftp, ftp, smtp or smtps, http or https, with a host;
// - "Storage" types deliver into the directory of storage_root/<storage_id>/
//   when the table has a "storage_id", else into the directory of a
//   "file://" upload_url;
// - every other type is unknown.
std::variant<Target, Refusal> buffer_target(std::string_view buffer_type, const Table &table,
                                            const std::string &storage_root);

} // namespace qv::sim
