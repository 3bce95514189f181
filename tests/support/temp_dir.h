// A directory of the test's own under the temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include "tools/scratch/scratch_dir.h"

namespace qv::test {

class TempDir {
  public:
    // name_template is g_dir_make_tmp's: a basename ending in "XXXXXX".
    explicit TempDir(const char *name_template = "qv-standin-XXXXXX")
    {
        g_autoptr(GError) error = nullptr;
        g_autofree char *dir = g_dir_make_tmp(name_template, &error);
        if (!dir)
            g_error("cannot make a temporary directory: %s", error->message);
        path_ = dir;
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string sub(const std::string &name) const { return path_ + "/" + name; }

    // Removes path and, for a directory, what is in it; a symbolic link is
    // removed, not followed.
    static void remove_tree(const std::string &path) { scratch::remove_tree(path); }

  private:
    std::string path_;
};

} // namespace qv::test
