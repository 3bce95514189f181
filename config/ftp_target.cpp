// FTP and SFTP: host, port and directory become "upload_url".
#include "base/table_access.h"
#include "config/upload_target.h"

namespace qv {

// Builds the URL completely before removing its parts: host, port and dir point into the table and
// must not be used after the removal.
void translate_ftp_target(GHashTable *table, bool sftp)
{
    g_autoptr(GString) url = g_string_new(sftp ? "sftp://" : "ftp://");
    if (const char *host = table_get_nonempty(table, "host"))
        g_string_append(url, url_host(host).c_str());
    if (const char *port = table_get_nonempty(table, "port"))
        g_string_append_printf(url, ":%s", port);
    // This slash ends the server part and is always written. For SFTP, "in" then yields the path
    // "/~/in/", no directory yields "/~/", and "/in" yields "//in/", which keeps it apart from a
    // path below the home directory.
    g_string_append(url, "/");

    const char *dir = table_get_nonempty(table, "upload_path");
    if (sftp) {
        if (!dir)
            g_string_append(url, "~/");
        else if (dir[0] == '/')
            g_string_append_printf(url, "%s/", dir);
        else
            g_string_append_printf(url, "~/%s/", dir);
    } else if (dir) {
        g_string_append_printf(url, "%s/", dir);
    }

    const bool create_dirs = table_get_nonempty(table, "create_folder") != nullptr;
    table_remove(table, {"host", "port", "upload_path"});
    // These entries are dropped for SFTP only; plain FTP passes them on if the host gave them.
    if (sftp)
        table_remove(table, {"ssh_public_key", "ssh_private_key", "ssh_private_key_passphrase",
                             "temporary"});
    table_set(table, "upload_url", url->str);
    if (create_dirs)
        table_set(table, "create_dirs", "1");
}

} // namespace qv
