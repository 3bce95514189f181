/*
 * Turns a buffer type and its table of settings into either the place to deliver to or a refusal
 * holding an error name and a message. The type string is first reduced to a kind, which decides
 * the settings that are read and the URL schemes that are accepted. A storage buffer takes its
 * directory from a storage id or a file URL, while the network kinds keep their URL as given.
 * Nothing here opens a connection or touches the disk, and no state is kept between calls.
 */
#include "sim/target.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "sim/masking.h"
#include "sim/protocol.h"

namespace qv::sim {

// Matches case-sensitive substrings and the first hit wins, so the order of the tests matters: a
// type containing both "HTTP" and "Storage" is Http.
BufferKind buffer_kind(std::string_view buffer_type)
{
    auto has = [&](std::string_view word) {
        return buffer_type.find(word) != std::string_view::npos;
    };
    if (has("SFTP")) // before "FTP", which it contains
        return BufferKind::Sftp;
    if (has("FTP"))
        return BufferKind::Ftp;
    if (has("SMTP"))
        return BufferKind::Smtp;
    if (has("HTTP")) // "HTTPS" too
        return BufferKind::Http;
    if (has("Storage"))
        return BufferKind::Storage;
    return BufferKind::Unknown;
}

namespace {

std::vector<std::string_view> schemes_of(BufferKind kind)
{
    switch (kind) {
    case BufferKind::Sftp:
        return {"sftp"};
    case BufferKind::Ftp:
        return {"ftp"};
    case BufferKind::Smtp:
        return {"smtp", "smtps"};
    case BufferKind::Http:
        return {"http", "https"};
    case BufferKind::Storage:
        return {"file"};
    case BufferKind::Unknown:
        break;
    }
    return {};
}

// A missing key and an empty value look the same to the caller; use table.count() where the
// difference matters.
std::string lookup(const Table &table, const char *key)
{
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
}

// Messages quote the URL as it was received, so each refusal is built here to have the user info
// in it masked.
Refusal refuse(const char *name, const std::string &message)
{
    return {name, mask_url_userinfo(message)};
}

std::variant<Target, Refusal> storage_target(const std::string &id, const std::string &root)
{
    if (root.empty())
        return refuse(kBadStorageIdError,
                      "storage_id '" + id +
                          "' cannot be mapped: the simulator has no storage root");
    // The id must stay a single path component below the root: with root "/srv", "7" gives
    // "/srv/7/", while "..", "a/b" and "" are refused.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
        return refuse(kBadStorageIdError, "storage_id '" + id + "' is not a plain name");
    return Target{BufferKind::Storage, root + "/" + id + "/", ""};
}

std::variant<Target, Refusal> url_target(BufferKind kind, std::string_view type,
                                         const std::string &url)
{
    const std::string for_type = " for buffer type '" + std::string(type) + "'";
    if (url.empty())
        return refuse(kMissingUploadUrlError,
                      kind == BufferKind::Storage
                          ? "a file:// upload_url or a storage_id is needed" + for_type
                          : "an upload_url is needed" + for_type);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri)
        return refuse(kBadUploadUrlError,
                      "upload_url '" + url + "' is malformed" + for_type + ": " + error->message);
    const auto schemes = schemes_of(kind);
    const std::string scheme = g_uri_get_scheme(uri);
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
        std::string wanted;
        for (std::string_view s : schemes)
            wanted += (wanted.empty() ? "" : " or ") + std::string(s) + "://";
        return refuse(kBadUploadUrlError, "upload_url '" + url + "' does not suit" + for_type +
                                              ": " + wanted + " expected");
    }
    if (kind != BufferKind::Storage) {
        const char *host = g_uri_get_host(uri);
        if (!host || !*host)
            return refuse(kBadUploadUrlError, "upload_url '" + url + "' has no host" + for_type);
        return Target{kind, "", url};
    }
    g_autofree char *host = nullptr;
    g_autofree char *directory = g_filename_from_uri(url.c_str(), &host, nullptr);
    if (!directory || (host && g_strcmp0(host, "localhost") != 0))
        return refuse(kBadUploadUrlError,
                      "upload_url '" + url + "' is not a local absolute file:// URL" + for_type);
    return Target{kind, directory, url};
}

} // namespace

std::variant<Target, Refusal> buffer_target(std::string_view buffer_type, const Table &table,
                                            const std::string &storage_root)
{
    const BufferKind kind = buffer_kind(buffer_type);
    if (kind == BufferKind::Unknown)
        return refuse(kUnknownTypeError, "unknown buffer type '" + std::string(buffer_type) + "'");
    // The presence of storage_id decides, not its value: it wins over upload_url, and an empty one
    // is refused rather than falling back to the URL.
    if (kind == BufferKind::Storage && table.count("storage_id"))
        return storage_target(lookup(table, "storage_id"), storage_root);
    return url_target(kind, buffer_type, lookup(table, "upload_url"));
}

} // namespace qv::sim
