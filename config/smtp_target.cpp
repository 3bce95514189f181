// Mail: the SMTP server URL with the device's own name as its path, the POP
// URL, the recipient list, "num_files" and "use_ssl".
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/table_access.h"
#include "config/upload_target.h"

namespace qv {

namespace {

constexpr size_t kHostNameMax = 1023;

// Frees the whole result list, so the canonical name has to be copied out before the owner goes
// out of scope.
struct AddrInfoFree {
    void operator()(struct addrinfo *a) const noexcept { freeaddrinfo(a); }
};
using UniqueAddrInfo = std::unique_ptr<struct addrinfo, AddrInfoFree>;

// The device's canonical host name, or its local name when that cannot be
// resolved.
std::string device_host_name()
{
    char local[kHostNameMax + 1] = {};
    // A failed call may still have left a shortened name in the buffer; that is kept, and
    // "localhost" is used only when nothing was written.
    if (gethostname(local, kHostNameMax) != 0 && local[0] == '\0')
        g_strlcpy(local, "localhost", sizeof local);
    // gethostname need not terminate a name it had to cut, so the last byte is set here.
    local[kHostNameMax] = '\0';

    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    // Unlike the numeric lookup in url_host, this one may ask a name server and hold the caller
    // until it answers or gives up.
    if (getaddrinfo(local, nullptr, &hints, &res) == 0) {
        UniqueAddrInfo owned(res);
        if (res && res->ai_canonname)
            return std::string(res->ai_canonname).substr(0, kHostNameMax);
    }
    return local;
}

// Empty without a host, in which case the device name is not looked up either. Only "ssl" selects
// the smtps scheme; "tls" keeps smtp and shows up in "use_ssl" alone.
std::string mail_url(GHashTable *table)
{
    const char *host = table_get_nonempty(table, "host");
    if (!host)
        return {};
    const std::string name = device_host_name();
    const char *port = table_get_nonempty(table, "port");
    const char *scheme = g_strcmp0(table_get(table, "encryption"), "ssl") == 0 ? "smtps" : "smtp";
    g_autofree char *port_suffix = port ? g_strdup_printf(":%s", port) : g_strdup("");
    g_autofree char *url = g_strdup_printf("%s://%s%s/%s", scheme, url_host(host).c_str(),
                                           port_suffix, name.c_str());
    return url;
}

// Has the server and optional port but no path, and is empty when no POP host is given.
std::string pop_url(GHashTable *table)
{
    const char *host = table_get_nonempty(table, "pop_host");
    if (!host)
        return {};
    g_autoptr(GString) url = g_string_new(nullptr);
    g_string_append_printf(url, "pop3://%s", url_host(host).c_str());
    if (const char *port = table_get_nonempty(table, "pop_port"))
        g_string_append_printf(url, ":%s", port);
    return url->str;
}

// "a; b ,,c" becomes "c,b,a": separators ";" and ",", blanks stripped,
// empty pieces dropped, last recipient first.
std::string recipients(const char *list)
{
    g_autofree char *copy = g_strdup(list);
    // Works in place, which is why the list is copied first. "a; b ,,c" becomes "a, b ,,c" and
    // splits into "a", " b ", "" and "c"; out then grows from "a" to "b,a" to "c,b,a". A list of
    // separators alone gives an empty string.
    g_strdelimit(copy, ";", ',');
    g_auto(GStrv) pieces = g_strsplit(copy, ",", -1);
    std::string out;
    for (char **p = pieces; *p; ++p) {
        g_strstrip(*p);
        if (**p == '\0')
            continue;
        out = out.empty() ? std::string(*p) : std::string(*p) + "," + out;
    }
    return out;
}

} // namespace

void translate_smtp_target(GHashTable *table)
{
    // Both URLs are made before anything is removed, as they read the host, port and encryption
    // entries.
    const std::string mail = mail_url(table);
    const std::string pop = pop_url(table);
    if (const char *to = table_get(table, "email_to"))
        table_set(table, "email_to", recipients(to).c_str());
    if (const char *n = table_get_nonempty(table, "images_per_mail"))
        table_set(table, "num_files", n);
    table_remove(table, {"images_per_mail", "host", "port", "pop_host", "pop_port"});
    // Both keys are set even when the URL is empty, so after this call they are present in the
    // table in every case.
    table_set(table, "upload_url", mail.c_str());
    table_set(table, "pop_url", pop.c_str());
    const char *encryption = table_get(table, "encryption");
    const bool ssl = g_strcmp0(encryption, "ssl") == 0 || g_strcmp0(encryption, "tls") == 0;
    table_set(table, "use_ssl", ssl ? "1" : "0");
    // Removed only after ssl is worked out, because encryption points at the value held by the
    // table.
    g_hash_table_remove(table, "encryption");
}

} // namespace qv
