// A raw dbus-glib client, as the plugin is one, against the simulator on the
// private bus: Create, an asynchronous PlayAt answered with the Retry error,
// the buffer's "Error" signal, and the proxy's "destroy" when the buffer is
// lost. Every dbus-glib call is spelt out here; the other tests use helpers.
#include <dbus/dbus-glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/client/sim_client.h"
#include "tests/support/main_loop.h"

using qv::sim::Answer;
using qv::sim::Simulator;

namespace {

struct Watch {
    bool reply_done = false;
    GError *reply_error = nullptr;
    std::vector<std::string> errors;
    bool destroyed = false;
};

void on_play_at_reply(DBusGProxy *proxy, DBusGProxyCall *call, gpointer data)
{
    auto *watch = static_cast<Watch *>(data);
    dbus_g_proxy_end_call(proxy, call, &watch->reply_error, G_TYPE_INVALID);
    watch->reply_done = true;
}

void on_error(DBusGProxy *, const char *message, gpointer data)
{
    static_cast<Watch *>(data)->errors.push_back(message);
}

void on_destroy(DBusGProxy *, gpointer data)
{
    static_cast<Watch *>(data)->destroyed = true;
}

} // namespace

TEST(RawDbusGlibClient, CreatePlayAtRetryErrorSignalAndLoss)
{
    Simulator sim;
    sim.script("PlayAt", Answer::retry(1));

    GError *error = nullptr;
    DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, &error);
    ASSERT_NE(bus, nullptr) << error->message;

    // Create, through a factory proxy bound to the service's owner.
    DBusGProxy *factory = dbus_g_proxy_new_for_name_owner(
        bus, "com.vexa.Streamer", "/com/vexa/Streamer/BufferFactory",
        "com.vexa.Streamer.BufferFactory", &error);
    ASSERT_NE(factory, nullptr) << error->message;
    GHashTable *params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(params, g_strdup("upload_url"),
                        g_strdup("ftp://cam:hunter2@srv:21/clips/"));
    g_hash_table_insert(params, g_strdup("timeout"), g_strdup("60"));
    char *bus_name = nullptr;
    char *path = nullptr;
    ASSERT_TRUE(dbus_g_proxy_call_with_timeout(
        factory, "Create", 30000, &error, G_TYPE_STRING, "FTP", DBUS_TYPE_G_STRING_STRING_HASHTABLE,
        params, G_TYPE_INVALID, G_TYPE_STRING, &bus_name, G_TYPE_STRING, &path, G_TYPE_INVALID))
        << error->message;
    g_object_unref(factory);
    g_hash_table_unref(params);
    // The buffer lives on a connection of its own.
    EXPECT_TRUE(g_dbus_is_unique_name(bus_name));
    EXPECT_NE(std::string(bus_name), sim.unique_name());

    // The buffer's proxy, watched for "destroy" and "Error".
    Watch watch;
    DBusGProxy *buffer =
        dbus_g_proxy_new_for_name_owner(bus, bus_name, path, "com.vexa.Streamer.Buffer", &error);
    ASSERT_NE(buffer, nullptr) << error->message;
    const gulong destroy_handler =
        g_signal_connect(buffer, "destroy", G_CALLBACK(on_destroy), &watch);
    dbus_g_proxy_add_signal(buffer, "Error", G_TYPE_STRING, G_TYPE_INVALID);
    dbus_g_proxy_connect_signal(buffer, "Error", G_CALLBACK(on_error), &watch, nullptr);

    // PlayAt, asynchronous: the scripted Retry, recognised by its name.
    const guint64 start_us = G_GUINT64_CONSTANT(1700000000123456);
    GHashTable *start = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(start, g_strdup("event"), g_strdup("motion"));
    auto play_at = [&] {
        watch.reply_done = false;
        g_clear_error(&watch.reply_error);
        return dbus_g_proxy_begin_call_with_timeout(
            buffer, "PlayAt", on_play_at_reply, &watch, nullptr, 30000, G_TYPE_UINT64, start_us,
            DBUS_TYPE_G_STRING_STRING_HASHTABLE, start, G_TYPE_INVALID);
    };
    ASSERT_NE(play_at(), nullptr);
    ASSERT_TRUE(qv::test::run_until([&] { return watch.reply_done; }));
    ASSERT_NE(watch.reply_error, nullptr);
    EXPECT_EQ(watch.reply_error->domain, DBUS_GERROR);
    EXPECT_EQ(watch.reply_error->code, DBUS_GERROR_REMOTE_EXCEPTION);
    EXPECT_TRUE(dbus_g_error_has_name(watch.reply_error, "com.vexa.Streamer.Buffer.Error.Retry"));

    // The script is used up: the second PlayAt opens the clip.
    ASSERT_NE(play_at(), nullptr);
    ASSERT_TRUE(qv::test::run_until([&] { return watch.reply_done; }));
    EXPECT_EQ(watch.reply_error, nullptr);
    g_hash_table_unref(start);

    // The buffer's "Error" signal.
    sim.emit_error(path, "disk on fire");
    ASSERT_TRUE(qv::test::run_until([&] { return !watch.errors.empty(); }));
    EXPECT_EQ(watch.errors, std::vector<std::string>{"disk on fire"});

    // The simulator loses the buffer: its name owner leaves the bus.
    EXPECT_EQ(sim.lose_buffer(path), bus_name);
    ASSERT_TRUE(qv::test::run_until([&] { return watch.destroyed; }));
    EXPECT_TRUE(sim.buffers().empty());

    // What the simulator received, in order, the password masked.
    const auto calls = sim.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].member, "Create");
    EXPECT_EQ(calls[0].buffer_type, "FTP");
    EXPECT_EQ(calls[0].table.at("upload_url"), "ftp://***@srv:21/clips/");
    EXPECT_EQ(calls[0].outcome, "replied");
    EXPECT_EQ(calls[1].member, "PlayAt");
    EXPECT_EQ(calls[1].path, path);
    EXPECT_EQ(calls[1].signature, "ta{ss}");
    EXPECT_EQ(calls[1].start_us, start_us);
    EXPECT_EQ(calls[1].table.at("event"), "motion");
    EXPECT_EQ(calls[1].outcome, "error com.vexa.Streamer.Buffer.Error.Retry");
    EXPECT_EQ(calls[2].outcome, "replied");

    // The proxy is dead after "destroy", and its dispose has dropped every
    // handler (our "destroy" handler too): only the reference is left.
    EXPECT_FALSE(g_signal_handler_is_connected(buffer, destroy_handler));
    g_object_unref(buffer);
    g_clear_error(&watch.reply_error);
    g_free(bus_name);
    g_free(path);
    dbus_g_connection_unref(bus);
}
