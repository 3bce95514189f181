// Shared parts of the storage manager stand-in's tests: a fixture that
// resets the stand-in around each test, and recorders for replies and
// status handler calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/storage_manager/storage_manager_control.h"
#include "tests/support/case_table.h"
#include "tests/support/main_loop.h"

namespace qv::test {

namespace sm = qv::standin::storage_manager;

struct ReplyRecord {
    sm::Op op;
    bool ok;
    gpointer unused; // the setup reply's second argument
    std::string message;
    GQuark domain;
};

// Collects replies; user_data of each request is the recorder. Takes
// ownership of every error, as a receiver must.
struct ReplyRecorder {
    std::vector<ReplyRecord> replies;

    static void on_setup(gboolean ok, gpointer unused, gpointer data, GError *error)
    {
        g_autoptr(GError) owned = error;
        static_cast<ReplyRecorder *>(data)->add(sm::Op::SetupAsync, ok, unused, owned);
    }
    static void on_release(gboolean ok, gpointer data, GError *error)
    {
        g_autoptr(GError) owned = error;
        static_cast<ReplyRecorder *>(data)->add(sm::Op::ReleaseAsync, ok, nullptr, owned);
    }

    // Starts a request of op; the error of a request that did not start is
    // returned through message.
    gboolean request(sm::Op op, const char *storage_id, const char *client_name,
                     std::string *message = nullptr)
    {
        g_autoptr(GError) error = nullptr;
        const gboolean started =
            op == sm::Op::SetupAsync
                ? storage_manager_setup_async(storage_id, client_name, ".", on_setup, nullptr,
                                              this, &error)
                : storage_manager_release_async(storage_id, client_name, ".", on_release,
                                                nullptr, this, &error);
        EXPECT_EQ(started == FALSE, error != nullptr) << "an error exactly when not started";
        if (message)
            *message = error ? error->message : "";
        return started;
    }

  private:
    void add(sm::Op op, gboolean ok, gpointer unused, const GError *error)
    {
        replies.push_back({op, ok != FALSE, unused, error ? error->message : "",
                           error ? error->domain : 0});
        EXPECT_EQ(ok == FALSE, error != nullptr) << "a failed reply carries an error, "
                                                    "a successful one NULL";
    }
};

struct StatusSeen {
    gint32 subscription;
    sm::StatusFlags flags;
    const StorageStatus *record;
};

// Collects status handler calls; user_data of a subscription is the
// recorder.
struct StatusRecorder {
    std::vector<StatusSeen> seen;
    gint32 subscription = 0; // the id this recorder subscribed with

    static void on_status(const StorageStatus *status, gpointer data)
    {
        auto *self = static_cast<StatusRecorder *>(data);
        self->seen.push_back({self->subscription, sm::flags_of(*status), status});
    }

    gint32 subscribe(const char *storage_id)
    {
        subscription = storage_manager_subscribe(storage_id, nullptr, on_status, this, nullptr);
        return subscription;
    }
};

class StorageManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { sm::reset(); }
    void TearDown() override
    {
        sm::reset();
        drain();
    }
};

} // namespace qv::test
