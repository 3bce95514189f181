// The host's action error domain and the two codes the plugin reports in it.
// Errors of D-Bus calls keep dbus-glib's own domain and codes.
#pragma once

#include <glib.h>

#include "base/unique.h"
#include "platform/host.h"

namespace qv {

// Error code of every command failure in the action error domain.
constexpr gint kCommandFailed = 4;
// Error code of a corrupt configuration.
constexpr gint kCorruptConfig = 0;

// A failure of a command, in the action error domain.
inline UniqueError command_error(const char *message)
{
    return UniqueError(g_error_new_literal(action_error_domain(), kCommandFailed, message));
}

} // namespace qv
