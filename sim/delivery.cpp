/*
 * Turns a finished clip into a small text file. write_clip takes the name from clip_file_name and
 * the content from clip_text, writes the two under the directory and reports a failure through
 * *error with an empty path as its result.
 */
#include "sim/delivery.h"

#include <cerrno>

#include "sim/masking.h"

namespace qv::sim {

std::string clip_file_name(const Clip &clip)
{
    g_autofree char *name =
        g_strdup_printf("clip-%u-%" G_GUINT64_FORMAT ".txt", clip.buffer, clip.start_us);
    return name;
}

std::string clip_text(const Clip &clip, const char *ending)
{
    g_autofree char *head = g_strdup_printf(
        "buffer: %u\nbuffer_type: %s\nstart_us: %" G_GUINT64_FORMAT "\nending: %s\n", clip.buffer,
        mask_url_userinfo(clip.buffer_type).c_str(), clip.start_us, ending);
    std::string text = head;
    for (const auto &[key, value] : clip.start_parameters)
        text += "start_parameter: " + key + "=" + mask_value(key, value) + "\n";
    return text;
}

std::string write_clip(const std::string &directory, bool create_directory, const Clip &clip,
                       const char *ending, std::string *error)
{
    if (create_directory && g_mkdir_with_parents(directory.c_str(), 0755) != 0) {
        *error = "cannot create the storage directory " + directory + ": " + g_strerror(errno);
        return {};
    }
    g_autofree char *path =
        g_build_filename(directory.c_str(), clip_file_name(clip).c_str(), nullptr);
    const std::string text = clip_text(clip, ending);
    g_autoptr(GError) failure = nullptr;
    // GLib writes a temporary file and renames it over the path, so a reader finds a whole clip or
    // none. Buffer 3 with start 1500 gives clip-3-1500.txt; a later clip with both the same
    // replaces it.
    if (!g_file_set_contents(path, text.c_str(), static_cast<gssize>(text.size()), &failure)) {
        *error = "delivery of " + clip_file_name(clip) + " into " + directory +
                 " failed: " + failure->message;
        return {};
    }
    return path;
}

} // namespace qv::sim
