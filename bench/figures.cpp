#include "bench/figures.h"

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qv::bench {

namespace {

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    // The bytes have to be unsigned: where plain char is signed, the bytes of a UTF-8 character
    // would be negative and be taken for control characters below.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                // An escape takes six characters and a terminator, so eight bytes are enough; byte
                // 0x1b ends in the digits 001b.
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string json_number(double v)
{
    // JSON has no notation for NAN or infinity.
    if (std::isnan(v) || std::isinf(v))
        return "null";
    char buf[64];
    // Keeps six significant digits: 1234567 is written as 1.23457e+06, which JSON accepts.
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

const char *goal_name(Goal g)
{
    switch (g) {
    case Goal::RatioAtMost:
        return "ratio_at_most";
    case Goal::ExcessAtMost:
        return "excess_at_most";
    case Goal::None:
        break;
    }
    return "none";
}

// Inverse of goal_name. An unknown or empty name gives None, so such a figure is loaded without
// being judged.
Goal goal_from(const std::string &name)
{
    if (name == "ratio_at_most")
        return Goal::RatioAtMost;
    if (name == "excess_at_most")
        return Goal::ExcessAtMost;
    return Goal::None;
}

std::string shown(double v, const std::string &unit)
{
    if (std::isnan(v))
        return "-";
    char buf[64];
    if (unit == "B" || unit == "count")
        snprintf(buf, sizeof buf, "%.0f", v);
    else if (std::fabs(v) >= 100)
        snprintf(buf, sizeof buf, "%.0f", v);
    else if (std::fabs(v) >= 10)
        snprintf(buf, sizeof buf, "%.1f", v);
    else
        snprintf(buf, sizeof buf, "%.3g", v);
    return std::string(buf) + (unit == "count" ? "" : " " + unit);
}

// Returns what follows the first colon, without leading blanks, in the first line that starts with
// prefix: "MemTotal:   16384 kB" gives "16384 kB". A matching line without a colon comes back
// whole; an unreadable file or no match gives an empty string.
std::string file_first_line_with(const char *path, const char *prefix)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) {
            const auto colon = line.find(':');
            std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    return "";
}

} // namespace

double Figure::ratio() const
{
    // A counterpart of zero gives NAN instead of infinity, and a NAN counterpart carries through
    // the division, so both count as not comparable.
    return counterpart != 0 ? value / counterpart : NAN;
}

double Figure::excess() const
{
    return value - counterpart;
}

// Returns 1 for met, 0 for missed and -1 when there is no goal. With a ratio goal of 1.1, a value
// of 105 against 100 gives 1.05 and is met. A result of NAN counts as missed.
int Figure::met() const
{
    switch (goal) {
    case Goal::RatioAtMost:
        return std::isnan(ratio()) ? 0 : ratio() <= goal_value;
    case Goal::ExcessAtMost:
        return std::isnan(excess()) ? 0 : excess() <= goal_value;
    case Goal::None:
        break;
    }
    return -1;
}

void Figures::append(const Figures &other)
{
    figures_.insert(figures_.end(), other.figures_.begin(), other.figures_.end());
}

bool Figures::save(const std::string &path) const
{
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
    for (const Figure &f : figures_) {
        GVariantBuilder d;
        g_variant_builder_init(&d, G_VARIANT_TYPE("a{sv}"));
        auto s = [&](const char *k, const std::string &v) {
            g_variant_builder_add(&d, "{sv}", k, g_variant_new_string(v.c_str()));
        };
        auto n = [&](const char *k, double v) {
            g_variant_builder_add(&d, "{sv}", k, g_variant_new_double(v));
        };
        s("item", f.item);
        s("id", f.id);
        s("label", f.label);
        n("value", f.value);
        s("unit", f.unit);
        s("counterpart_label", f.counterpart_label);
        n("counterpart", f.counterpart);
        s("goal", goal_name(f.goal));
        n("goal_value", f.goal_value);
        s("note", f.note);
        s("text", f.text);
        // Adding a builder under this format also ends it, so d needs no clearing of its own.
        g_variant_builder_add(&list, "a{sv}", &d);
    }
    // The builder returns a floating reference; sinking it gives v the ownership that its
    // automatic unref relies on.
    g_autoptr(GVariant) v = g_variant_ref_sink(g_variant_builder_end(&list));
    g_autofree char *printed = g_variant_print(v, TRUE);
    return g_file_set_contents(path.c_str(), printed, -1, nullptr);
}

// Adds to the figures already held. Nothing is added until the whole file has been read and
// parsed, so a false return leaves the set as it was.
bool Figures::load(const std::string &path)
{
    g_autofree char *contents = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr))
        return false;
    g_autoptr(GVariant) v = g_variant_parse(G_VARIANT_TYPE("aa{sv}"), contents, nullptr, nullptr,
                                            nullptr);
    if (!v)
        return false;
    GVariantIter iter;
    GVariant *dict = nullptr;
    g_variant_iter_init(&iter, v);
    // Each child arrives with its own reference, released at the end of the loop body.
    while ((dict = g_variant_iter_next_value(&iter))) {
        g_autoptr(GVariantDict) d = g_variant_dict_new(dict);
        auto s = [&](const char *k) {
            // A lookup leaves out unchanged when the key is missing or has another type, so texts
            // fall back to empty and numbers to NAN. The "&s" format only borrows the string,
            // hence the copy on return.
            const char *out = "";
            g_variant_dict_lookup(d, k, "&s", &out);
            return std::string(out);
        };
        auto n = [&](const char *k) {
            double out = NAN;
            g_variant_dict_lookup(d, k, "d", &out);
            return out;
        };
        Figure f;
        f.item = s("item");
        f.id = s("id");
        f.label = s("label");
        f.value = n("value");
        f.unit = s("unit");
        f.counterpart_label = s("counterpart_label");
        f.counterpart = n("counterpart");
        f.goal = goal_from(s("goal"));
        f.goal_value = n("goal_value");
        f.note = s("note");
        f.text = s("text");
        figures_.push_back(std::move(f));
        g_variant_unref(dict);
    }
    return true;
}

std::vector<Figure> Figures::by_item() const
{
    std::vector<Figure> sorted = figures_;
    // The stable sort keeps figures of one item in the order they were added. Items compare as
    // text, so "10" comes before "2".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Figure &a, const Figure &b) { return a.item < b.item; });
    return sorted;
}

void Figures::print_table(FILE *out) const
{
    std::string item;
    fprintf(out, "%-2s %-64s %12s  %-42s %12s  %8s  %s\n", "#", "figure", "plugin",
            "counterpart", "", "ratio", "goal");
    for (const Figure &f : by_item()) {
        // Draws a rule whenever the item changes, which relies on by_item having grouped the
        // figures.
        if (f.item != item) {
            fprintf(out, "%s\n", std::string(168, '-').c_str());
            item = f.item;
        }
        // A figure with text but no value is a row of its own; when there is a value, the text
        // goes on a line below it.
        if (!f.text.empty() && std::isnan(f.value)) {
            fprintf(out, "%-2s %-64s %s\n", f.item.c_str(), f.label.c_str(), f.text.c_str());
            continue;
        }
        std::string ratio = "-";
        std::string goal = "";
        char buf[64];
        if (f.goal == Goal::ExcessAtMost) {
            // Only the plus sign is added by hand, as shown() already writes a minus. A NAN excess
            // fails the comparison and stays a plain "-".
            ratio = (f.excess() >= 0 ? "+" : "") + shown(f.excess(), f.unit);
            // met() cannot be -1 here because the figure has a goal, so nonzero does mean met.
            snprintf(buf, sizeof buf, "<= +%s %s", shown(f.goal_value, f.unit).c_str(),
                     f.met() ? "met" : "MISSED");
            goal = buf;
        } else if (!std::isnan(f.ratio())) {
            snprintf(buf, sizeof buf, "%.3f", f.ratio());
            ratio = buf;
            if (f.goal == Goal::RatioAtMost) {
                snprintf(buf, sizeof buf, "<= %.2f %s", f.goal_value, f.met() ? "met" : "MISSED");
                goal = buf;
            }
        }
        char line[512];
        snprintf(line, sizeof line, "%-2s %-64s %12s  %-42s %12s  %8s  %s", f.item.c_str(),
                 f.label.c_str(), shown(f.value, f.unit).c_str(), f.counterpart_label.c_str(),
                 shown(f.counterpart, f.unit).c_str(), ratio.c_str(), goal.c_str());
        std::string trimmed = line;
        // An empty goal column leaves blanks at the end. For a line of blanks alone, npos plus one
        // wraps to 0 and everything is erased.
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        fprintf(out, "%s\n", trimmed.c_str());
        if (!f.text.empty())
            fprintf(out, "%-2s   %s\n", "", f.text.c_str());
    }
}

bool Figures::write_json(const std::string &path, const std::string &machine,
                         const std::string &run) const
{
    std::ostringstream o;
    // machine and run are inserted unescaped, so they must be JSON values already, as
    // machine_json() returns.
    o << "{\n  \"machine\": " << machine << ",\n  \"run\": " << run << ",\n  \"figures\": [\n";
    const std::vector<Figure> sorted = by_item();
    for (size_t i = 0; i < sorted.size(); ++i) {
        const Figure &f = sorted[i];
        // An excess goal fills "excess" and leaves "ratio" null; other figures do the reverse.
        // "met" is null without a goal.
        o << "    {\"item\": " << json_string(f.item) << ", \"id\": " << json_string(f.id)
          << ", \"label\": " << json_string(f.label) << ", \"value\": " << json_number(f.value)
          << ", \"unit\": " << json_string(f.unit)
          << ", \"counterpart_label\": " << json_string(f.counterpart_label)
          << ", \"counterpart\": " << json_number(f.counterpart)
          << ", \"ratio\": " << json_number(f.goal == Goal::ExcessAtMost ? NAN : f.ratio())
          << ", \"excess\": " << json_number(f.goal == Goal::ExcessAtMost ? f.excess() : NAN)
          << ", \"goal\": " << json_string(goal_name(f.goal))
          << ", \"goal_value\": " << json_number(f.goal_value) << ", \"met\": "
          << (f.met() < 0 ? "null" : f.met() ? "true" : "false")
          << ", \"note\": " << json_string(f.note) << ", \"text\": " << json_string(f.text)
          << "}" << (i + 1 < sorted.size() ? "," : "") << "\n";
    }
    o << "  ]\n}\n";
    return g_file_set_contents(path.c_str(), o.str().c_str(), -1, nullptr);
}

// Takes the samples by value because it sorts them; p runs from 0 to 1.
double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
    // Interpolates between neighbours: for 10, 20, 30, 40 and p = 0.9 the position is 2.7, so the
    // result is 30 + 10 * 0.7 = 37.
    const double pos = p * static_cast<double>(samples.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    // At p = 1 lo is already the last index, and the cap keeps hi inside the vector.
    const size_t hi = std::min(lo + 1, samples.size() - 1);
    return samples[lo] + (samples[hi] - samples[lo]) * (pos - static_cast<double>(lo));
}

std::string machine_json()
{
    struct utsname u;
    uname(&u);
    const auto &cpu = benchmark::CPUInfo::Get();
    int major = 0, minor = 0, micro = 0;
    // Asks the loaded library; the glib_*_version variables below likewise describe the GLib in
    // use at run time, not the headers.
    dbus_get_version(&major, &minor, &micro);
    std::ostringstream o;
    o << "{\"processor\": " << json_string(file_first_line_with("/proc/cpuinfo", "model name"))
      << ", \"cores\": " << sysconf(_SC_NPROCESSORS_ONLN)
      << ", \"mhz_estimate\": " << json_number(cpu.cycles_per_second / 1e6)
      << ", \"memory\": " << json_string(file_first_line_with("/proc/meminfo", "MemTotal"))
      << ", \"kernel\": " << json_string(std::string(u.sysname) + " " + u.release)
      << ", \"glib\": " << json_string(std::to_string(glib_major_version) + "." +
                                       std::to_string(glib_minor_version) + "." +
                                       std::to_string(glib_micro_version))
      << ", \"libdbus\": " << json_string(std::to_string(major) + "." + std::to_string(minor) +
                                          "." + std::to_string(micro))
      << "}";
    return o.str();
}

std::string machine_summary()
{
    const auto &cpu = benchmark::CPUInfo::Get();
    char buf[512];
    // The memory text keeps the unit that /proc/meminfo gives it, so the format adds none.
    snprintf(buf, sizeof buf, "%s, %ld cores (~%.0f MHz), %s",
             file_first_line_with("/proc/cpuinfo", "model name").c_str(),
             sysconf(_SC_NPROCESSORS_ONLN), cpu.cycles_per_second / 1e6,
             file_first_line_with("/proc/meminfo", "MemTotal").c_str());
    return buf;
}

std::string printf_string(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    return text;
}

} // namespace qv::bench
