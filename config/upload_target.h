// FTP, SFTP and mail targets, given as separate action parameters, become
// the URLs that the buffer service expects.
#pragma once

#include <glib.h>

#include <string>

namespace qv {

// host as the server part of a URL: a numeric IPv6 address in brackets;
// a bracketed address, an IPv4 address and a host name as written.
std::string url_host(const char *host);

void translate_ftp_target(GHashTable *table, bool sftp);
void translate_smtp_target(GHashTable *table);

} // namespace qv
