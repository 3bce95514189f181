// FTP, SFTP and mail targets, given as separate action parameters, become
// the URLs that the buffer service expects.
#pragma once

#include <glib.h>

namespace qv {

void translate_ftp_target(GHashTable *table, bool sftp);
void translate_smtp_target(GHashTable *table);

} // namespace qv
