// An instance's one buffer in the buffer service: creating it from the
// reconnect timer, watching it for a crash and for "Error", destroying it.
#pragma once

#include <string>

#include "buffer/waiting_timer.h"
#include "plugin/plugin.h"

namespace qv {

void reconnect_timer_start(PluginInstance *inst);
void reconnect_timer_stop(PluginInstance *inst);
// Watches the buffer at owner (a unique name) and path: connected.
void buffer_connect(PluginInstance *inst, std::string owner, std::string path);
// The one place that drops the buffer link.
void buffer_disconnect(PluginInstance *inst, bool reconnect);
void buffer_destroy(PluginInstance *inst, bool reconnect);
// As buffer_destroy without reconnecting, its Destroy sent later,
// asynchronously, until the service answers or the owner leaves.
void buffer_destroy_later(PluginInstance *inst);

// Whether the instance's system bus connection is still open. Once the bus
// daemon has gone it never opens again: the instance keeps the connection
// it was created with.
bool bus_open(const PluginInstance *inst);

void on_buffer_crashed(PluginInstance *inst);
void on_buffer_error(PluginInstance *inst, const char *message);

} // namespace qv
