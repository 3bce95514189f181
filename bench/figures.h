// Every figure of a run: the plugin's value next to its counterpart (the
// raw call it cannot beat, or the reference it is held against), the ratio
// or excess, and the goal. Phases run in child processes hand their figures
// to the parent as GVariant text; the parent prints the table and the JSON.
#pragma once

#include <glib.h>

#include <cmath>
#include <string>
#include <vector>

namespace qv::bench {

enum class Goal {
    None,
    RatioAtMost,  // value / counterpart <= goal
    ExcessAtMost, // value - counterpart <= goal, in the figure's unit
};

struct Figure {
    std::string item;  // the item: "1" ... "8"
    std::string id;    // a stable key, e.g. "start.latency"
    std::string label; // what was measured, in the system's terms
    double value = NAN;
    std::string unit; // "us", "ms", "B", "%cpu"
    std::string counterpart_label;
    double counterpart = NAN;
    Goal goal = Goal::None;
    double goal_value = NAN;
    std::string note; // how it was taken, or what it shows
    std::string text; // a finding without a number (what broke, from when)

    double ratio() const;
    double excess() const;
    // -1 no goal, 0 missed, 1 met.
    int met() const;
};

class Figures {
  public:
    void add(Figure f) { figures_.push_back(std::move(f)); }
    const std::vector<Figure> &all() const { return figures_; }
    void append(const Figures &other);

    // The exchange between a phase and the parent.
    bool save(const std::string &path) const;
    bool load(const std::string &path);

    void print_table(FILE *out) const;
    // The run's figures with the machine's and the run's description (JSON objects).
    bool write_json(const std::string &path, const std::string &machine_json,
                    const std::string &run_json) const;

  private:
    // In the order of the items, and as added within one.
    std::vector<Figure> by_item() const;

    std::vector<Figure> figures_;
};

// printf into a string.
std::string printf_string(const char *format, ...) G_GNUC_PRINTF(1, 2);

// Median and percentiles of samples (copied and sorted).
double percentile(std::vector<double> samples, double p);
inline double median(const std::vector<double> &samples)
{
    return percentile(samples, 0.5);
}

// The machine, as JSON: processor, cores, memory, kernel, library versions.
std::string machine_json();
// The same for the table's header.
std::string machine_summary();

} // namespace qv::bench
