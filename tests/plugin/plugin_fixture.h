// A plugin instance against the buffer service simulator on the private bus,
// with the device stand-ins reset and the host's reports captured.
#pragma once

#include <gtest/gtest.h>

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/certstore/certstore_control.h"
#include "kit/host_records.h"
#include "platform/recording_index/recording_index_control.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "plugin/instance.h"
#include "sim/client/sim_client.h"
#include "tests/support/interpose.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"
#include "tests/support/report_capture.h"
#include "tests/support/run_dir.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

namespace sm = qv::standin::storage_manager;
namespace ri = qv::standin::recording_index;
namespace cs = qv::standin::certstore;

using Entries = std::initializer_list<std::pair<const char *, const char *>>;

// A string table owned by the test (the host's kind of table) of key and
// value pairs; a nullptr value leaves the key out.
template <typename Pairs> UniqueTable host_table_from(const Pairs &entries)
{
    UniqueTable t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto &[k, v] : entries)
        if (v)
            g_hash_table_insert(t.get(), g_strdup(k), g_strdup(v));
    return t;
}

inline UniqueTable host_table(Entries entries)
{
    return host_table_from(entries);
}

// A node with the three tags and this buffer type.
using qv::kit::config_node;
using qv::kit::UniqueConfig;

// plugin_create with a node of the three tags and a "continuous" action
// unless setup names a type; the instance reports into reports.
inline PluginInstance *create_reporting(const char *buffer_type, GHashTable *params,
                                        GHashTable *setup, GList *conditions, Expression *event,
                                        ReportCapture &reports, GError **error)
{
    UniqueConfig config = config_node(buffer_type);
    if (!g_hash_table_contains(setup, "SETUP_PARAMETER_ACTION_TYPE"))
        g_hash_table_insert(setup, g_strdup("SETUP_PARAMETER_ACTION_TYPE"), g_strdup("continuous"));
    return plugin_create(config.get(), params, setup, conditions, event, ReportCapture::callback,
                         &reports, error);
}

// The time-outs the plugin asked for, call by call, of one member.
inline std::vector<int> timeouts_of(const std::string &member)
{
    std::vector<int> out;
    for (const auto &c : call_records())
        if (c.member == member)
            out.push_back(c.timeout_ms);
    return out;
}

// The time-out libdbus is given for a call that is never to time out.
constexpr int kNoTimeout = 2147483647;

// The unique name of the process's libdbus system bus connection, the one
// the plugin uses.
inline std::string plugin_bus_name()
{
    DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
    std::string name = dbus_bus_get_unique_name(dbus_g_connection_get_connection(bus));
    dbus_g_connection_unref(bus);
    return name;
}

// A round trip through the bus on the plugin's own connection (a Ping of the
// bus driver): what the bus had for the plugin before its answer has been
// dispatched when it returns. False when no answer came in time.
inline bool bus_round_trip(int timeout_ms = 5000)
{
    DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
    DBusConnection *connection = dbus_g_connection_get_connection(bus);
    DBusMessage *ping = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_PEER, "Ping");
    DBusPendingCall *pending = nullptr;
    bool answered = false;
    if (dbus_connection_send_with_reply(connection, ping, &pending, timeout_ms) && pending) {
        dbus_pending_call_set_notify(
            pending, [](DBusPendingCall *, void *done) { *static_cast<bool *>(done) = true; },
            &answered, nullptr);
        run_until([&answered] { return answered; }, timeout_ms);
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
    }
    dbus_message_unref(ping);
    dbus_g_connection_unref(bus);
    return answered;
}

class PluginTest : public ::testing::Test {
  public:
    void SetUp() override
    {
        sm::reset();
        ri::reset();
        cs::reset();
        clear_timer_requests();
        clear_call_records();
        set_timer_scale(0.01);
        set_call_timeout_scale(1.0);
        release_wall_clock();
        sim = std::make_unique<qv::sim::Simulator>(sim_options());
    }

    void TearDown() override
    {
        for (PluginInstance *inst : instances_)
            plugin_free(inst);
        instances_.clear();
        drain();
        sim.reset();
        sm::drop_pending_replies();
        sm::reset();
        ri::reset();
        cs::reset();
        release_wall_clock();
    }

    virtual qv::sim::Options sim_options()
    {
        qv::sim::Options o;
        o.quiet = g_getenv("QV_TEST_SHOW_LOG") == nullptr;
        o.storage_root = storage_root();
        return o;
    }

    // Where the simulator delivers clips of a local storage: one directory
    // for the test process, removed with its clips when the process exits.
    static const std::string &storage_root()
    {
        static const TempDir dir("qv-storage-XXXXXX");
        return dir.path();
    }

    // plugin_create with a "continuous" action unless setup says otherwise;
    // the instance is freed at the end of the test unless the test frees it.
    PluginInstance *create(const char *buffer_type, Entries params, Entries setup = {},
                           GList *conditions = nullptr, Expression *event = nullptr)
    {
        UniqueTable p = host_table(params);
        UniqueTable s = host_table(setup);
        GError *error = nullptr;
        PluginInstance *inst =
            create_reporting(buffer_type, p.get(), s.get(), conditions, event, reports, &error);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        if (inst)
            instances_.push_back(inst);
        return inst;
    }

    // plugin_free, now.
    void free_instance(PluginInstance *inst)
    {
        std::erase(instances_, inst);
        plugin_free(inst);
    }

    // An instance whose buffer exists: INIT, then the first tick's Create.
    PluginInstance *connected(const char *buffer_type = "Storage",
                              Entries params = {{"upload_url", qv::test::run_dir_url().c_str()}})
    {
        PluginInstance *inst = create(buffer_type, params);
        if (!inst)
            return nullptr;
        plugin_initialize(inst);
        EXPECT_TRUE(wait_connected(inst));
        reports.clear();
        return inst;
    }

    static bool wait_connected(PluginInstance *inst, int timeout_ms = 5000)
    {
        return run_until([inst] { return inst->buffer.connected(); }, timeout_ms);
    }

    static bool wait_all_connected(const std::vector<PluginInstance *> &insts, int timeout_ms)
    {
        return run_until(
            [&insts] {
                for (PluginInstance *inst : insts)
                    if (!inst->buffer)
                        return false;
                return true;
            },
            timeout_ms);
    }

    bool wait_reports(size_t n, int timeout_ms = 5000)
    {
        return run_until([this, n] { return reports.reports().size() >= n; }, timeout_ms);
    }

    // The simulator's path of the instance's buffer.
    static std::string buffer_path(PluginInstance *inst)
    {
        return inst->buffer.path();
    }

    std::unique_ptr<qv::sim::Simulator> sim;
    ReportCapture reports;

  private:
    std::vector<PluginInstance *> instances_;
};

} // namespace qv::test
