#include "plugin/ca_path.h"

#include <cstring>

#include "platform/certstore.h"
#include "plugin/instance.h"

namespace qv {

namespace {

void set_ca_path(PluginInstance *inst, char *value)
{
    g_hash_table_insert(inst->client_params.get(), g_strdup("ca_path"), value);
    inst->ca_path_set = 1;
}

} // namespace

bool ca_path_provide(PluginInstance *inst)
{
    if (!inst->validate_server_cert) {
        set_ca_path(inst, g_strdup(""));
        return true;
    }
    const bool http = inst->buffer_type && strstr(inst->buffer_type.get(), "HTTP");
    const char *set_name = http ? kHttpCertSet : kSmtpCertSet;
    const char *protocol = http ? "http" : "smtp";

    if (certstore_open(1) == 1)
        return false;
    CertSet *set = certstore_find_set(set_name);
    if (!set) {
        set = certstore_create_set(set_name, "event", "client", protocol);
        if (!set) {
            certstore_close();
            return false;
        }
        gint32 status = 0;
        certstore_write(0, set, &status);
    }
    const char *root = certstore_root_path();
    const char *path = certstore_set_path(set);
    set_ca_path(inst, g_strdup_printf("%s%s", root ? root : "", path ? path : ""));
    certstore_close();
    return true;
}

} // namespace qv
