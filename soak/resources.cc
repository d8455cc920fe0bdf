// SPDX-License-Identifier: LGPL-2.1-or-later
#include "resources.hh"

#include "journal.hh"

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace soak {

namespace {

// "self" or a pid.
std::string proc_dir(int pid) { return "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")); }

long status_field(int pid, const char *name) {
  gchar *text = nullptr;
  if (!g_file_get_contents((proc_dir(pid) + "/status").c_str(), &text, nullptr, nullptr)) return -1;
  long value = 0;
  const size_t length = std::strlen(name);
  gchar **lines = g_strsplit(text, "\n", -1);
  for (gchar **line = lines; *line; ++line)
    if (std::strncmp(*line, name, length) == 0 && (*line)[length] == ':') value = std::atol(*line + length + 1);
  g_strfreev(lines);
  g_free(text);
  return value;
}

int open_fds(int pid) {
  GDir *dir = g_dir_open((proc_dir(pid) + "/fd").c_str(), 0, nullptr);
  if (!dir) return 0;
  int n = 0;
  while (g_dir_read_name(dir)) ++n;
  g_dir_close(dir);
  return pid > 0 ? n : n - 1;  // our own listing holds the directory open
}

// Least squares, per minute.
double slope(const std::vector<std::pair<double, double>> &points) {
  // One point or none defines no line, so the slope counts as flat.
  if (points.size() < 2) return 0;
  double mx = 0, my = 0;
  for (const auto &p : points) mx += p.first, my += p.second;
  mx /= points.size();
  my /= points.size();
  double sxy = 0, sxx = 0;
  for (const auto &p : points) sxy += (p.first - mx) * (p.second - my), sxx += (p.first - mx) * (p.first - mx);
  // The times are in seconds, hence the factor 60. Points (0, 10) and (60, 12) have means 30 and
  // 11, so sxy is 60, sxx is 1800 and the result is 2 per minute. When all times are equal sxx is
  // 0, and the test avoids dividing by it.
  return sxx > 0 ? sxy / sxx * 60 : 0;
}

// The least value of a series over the undisturbed samples in [from, to),
// with the mean of their stop counts; false when there is none.
template <typename Sample, typename Value>
bool floor_of(const std::vector<Sample> &samples, double from, double to, Value value, double *floor,
              double *stops) {
  double least = 1e300, sum = 0;
  int n = 0;
  for (const Sample &s : samples) {
    if (s.t < from || s.t >= to || s.disturbed) continue;
    least = std::min(least, static_cast<double>(value(s)));
    sum += s.stops;
    ++n;
  }
  if (n == 0) return false;
  *floor = least;
  *stops = sum / n;
  return true;
}

void not_judged(const char *who, const char *what) {
  std::printf("resources: %s: %s: NOT JUDGED\n", who, what);
  journal().breach("resources-flat", "%s: %s, so it was not judged", who, what);
}

}  // namespace

void Resources::sample(bool disturbed, int stops, const std::vector<StandIn> &stand_ins) {
  auto take = [&](int pid) {
    return Sample{now_s(), status_field(pid, "VmRSS") / 1024.0, open_fds(pid),
                  static_cast<int>(status_field(pid, "Threads")), disturbed, stops};
  };
  // The allocator keeps what a backlog (a frozen service, a burst) needed
  // and then gave back: handed back first, the RSS is what is still live,
  // and a step left by a backlog is not read as growth. A leak stays.
  malloc_trim(0);
  const Sample own = take(0);
  journal().log("resources: rss %.1f MiB, %d fds, %d threads%s", own.rss_mib, own.fds, own.threads,
                disturbed ? " (calls held up)" : "");
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back(own);
  for (const StandIn &stand_in : stand_ins) {
    if (stand_in.pid <= 0) continue;
    const Sample s = take(stand_in.pid);
    if (s.threads < 0) continue;  // it has just ended
    auto it = std::find_if(stand_ins_.begin(), stand_ins_.end(),
                           [&](const Process &p) { return p.pid == stand_in.pid && p.name == stand_in.name; });
    if (it == stand_ins_.end())
      it = stand_ins_.insert(stand_ins_.end(), Process{stand_in.name, stand_in.pid, stand_in.quiet_half, {}});
    it->samples.push_back(s);
  }
}

void Resources::sample_at_rest(int stops, bool after_bus_restart) {
  const Sample s{now_s(), status_field(0, "VmRSS") / 1024.0, open_fds(0), static_cast<int>(status_field(0, "Threads")),
                 false, stops, after_bus_restart};
  journal().log("resources at rest: %d fds, %d threads after %d last stops%s", s.fds, s.threads, stops,
                after_bus_restart ? ", the recovery from a bus restart" : "");
  std::lock_guard<std::mutex> lock(mutex_);
  at_rest_.push_back(s);
}

// The median of the first third against that of the last: a leak per stop
// climbs by one per stop, while a call or a thread that happens to be in
// flight at one sample moves one median little.
bool Resources::judge_at_rest(const ResourceBounds &bounds) const {
  const size_t n = at_rest_.size();
  if (n < 4) {
    not_judged("soak", ("only " + std::to_string(n) + " samples at rest after a last stop (4 needed)").c_str());
    return false;
  }
  const size_t third = n / 3;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  bool flat = true;
  struct Check {
    const char *name;
    double (*value)(const Sample &);
    double bound;
  };
  const Check checks[] = {{"fds", [](const Sample &s) { return static_cast<double>(s.fds); }, bounds.fds_per_stop},
                          {"threads", [](const Sample &s) { return static_cast<double>(s.threads); },
                           bounds.threads_per_stop}};
  for (const Check &c : checks) {
    std::vector<double> first, last, first_stops, last_stops;
    for (size_t i = 0; i < third; ++i) first.push_back(c.value(at_rest_[i])), first_stops.push_back(at_rest_[i].stops);
    for (size_t i = n - third; i < n; ++i) last.push_back(c.value(at_rest_[i])), last_stops.push_back(at_rest_[i].stops);
    const double rise = median(last) - median(first);
    const double stops = std::max(1.0, median(last_stops) - median(first_stops));
    // Two at least: one in flight at each end is no leak.
    const bool ok = rise <= 2 || rise / stops <= c.bound;
    std::printf("resources: soak %-7s at rest after %zu last stops: %+.0f over %.0f stops, %+.3f per stop (bound "
                "%.2f beyond a rise of 2) %s\n", c.name, n, rise, stops, rise / stops, c.bound,
                ok ? "ok" : "BEYOND THE BOUND");
    if (!ok)
      journal().breach("resources-flat", "soak %s at rest after last stops: a rise of %.0f over %.0f stops, %.3f "
                       "per stop (bound %.2f)", c.name, rise, stops, rise / stops, c.bound);
    flat = flat && ok;
  }
  return flat;
}

// A bus restart replaces the shared connection and the application's
// consumer: once recovered, the soak is back where it was before the bus
// went (a rise of two is let pass, as at every rest).
bool Resources::judge_bus_restarts() const {
  bool flat = true;
  for (size_t i = 1; i < at_rest_.size(); ++i) {
    const Sample &before = at_rest_[i - 1], &after = at_rest_[i];
    if (!after.after_bus_restart) continue;
    const int fds = after.fds - before.fds, threads = after.threads - before.threads;
    const bool ok = fds <= 2 && threads <= 2;
    std::printf("resources: soak at rest across the bus restart at %.0f s: %+d fds, %+d threads (bound 2) %s\n",
                after.t, fds, threads, ok ? "ok" : "BEYOND THE BOUND");
    if (!ok)
      journal().breach("resources-flat", "soak at rest across the bus restart at %.0f s: %+d fds, %+d threads "
                       "(bound 2)", after.t, fds, threads);
    flat = flat && ok;
  }
  return flat;
}

bool Resources::judge(const ResourceBounds &bounds, double seconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  bool flat = judge_soak(bounds, seconds);
  flat = judge_at_rest(bounds) && flat;
  flat = judge_bus_restarts() && flat;
  for (const char *name : {"storage-sim", "taloqd"}) {
    // The process that ran through the half of the run left alone.
    const Process *judged = nullptr;
    for (const Process &p : stand_ins_) {
      if (p.name != name) continue;
      const double from = p.quiet_half * seconds / 2, to = from + seconds / 2;
      if (!p.samples.empty() && p.samples.front().t < from + seconds / 8 && p.samples.back().t > to - seconds / 8)
        judged = &p;
    }
    if (!judged) {
      not_judged(name, "no process of it ran through the half of the run that leaves it alone");
      flat = false;
      continue;
    }
    flat = judge_stand_in(*judged, bounds, seconds) && flat;
  }
  return flat;
}

bool Resources::judge_soak(const ResourceBounds &bounds, double seconds) const {
  const double q = seconds / 4;
  bool flat = true;
  for (int i = 0; i < 4; ++i) {
    double floor = 0, stops = 0;
    if (!floor_of(samples_, i * q, (i + 1) * q, [](const Sample &s) { return s.fds; }, &floor, &stops)) {
      const std::string what = "quarter " + std::to_string(i + 1) + " has no sample without held calls";
      not_judged("soak", what.c_str());
      flat = false;
    }
  }
  if (!flat) return false;
  // RSS by the growth its slope gives over the last quarter.
  std::vector<std::pair<double, double>> points;
  for (const Sample &s : samples_)
    if (s.t >= 3 * q) points.emplace_back(s.t, s.rss_mib);
  const double per_minute = slope(points);
  const double growth = per_minute * q / 60;
  const bool rss_ok = growth <= bounds.rss_mib;
  std::printf("resources: soak rss     last quarter (%zu samples): slope %+.3f MiB/min; growth %+.2f MiB "
              "(bound %.2f) %s\n", points.size(), per_minute, growth, bounds.rss_mib, rss_ok ? "ok" : "BEYOND THE BOUND");
  if (!rss_ok)
    journal().breach("resources-flat", "soak rss: growth of %.2f MiB over the last quarter (bound %.2f)", growth,
                     bounds.rss_mib);
  flat = rss_ok;
  // Open fds and threads swing by the library's own event-bus consumer (a
  // connection and a thread that exist only while a start runs it): they
  // are judged by their floor, which a leak raises and a swing does not.
  auto judge_floor = [&](const char *name, const char *unit, double (*value)(const Sample &), double bound,
                         double per_stop_bound) {
    double last = 0, before = 0, second = 0, last_stops = 0, before_stops = 0, second_stops = 0;
    floor_of(samples_, 3 * q, 4 * q, value, &last, &last_stops);
    floor_of(samples_, 2 * q, 3 * q, value, &before, &before_stops);
    floor_of(samples_, q, 2 * q, value, &second, &second_stops);
    const double rise = last - before;
    const bool ok = rise <= bound;
    std::printf("resources: soak %-7s floor rise over the last quarter %+.0f %s (bound %.0f) %s\n", name, rise, unit,
                bound, ok ? "ok" : "BEYOND THE BOUND");
    if (!ok)
      journal().breach("resources-flat", "soak %s: floor rise of %.0f %s over the last quarter (bound %.0f)", name,
                       rise, unit, bound);
    // Against the second quarter, per last stop in between.
    const double stops = std::max(1.0, last_stops - second_stops);
    const double long_rise = last - second;
    const bool per_stop_ok = long_rise <= bound || long_rise / stops <= per_stop_bound;
    std::printf("resources: soak %-7s floor rise since the second quarter %+.0f %s over %.0f last stops: %+.3f per "
                "stop (bound %.2f beyond a rise of %.0f) %s\n", name, long_rise, unit, stops, long_rise / stops,
                per_stop_bound, bound, per_stop_ok ? "ok" : "BEYOND THE BOUND");
    if (!per_stop_ok)
      journal().breach("resources-flat", "soak %s: floor rise of %.0f %s over %.0f last stops, %.3f per stop "
                       "(bound %.2f)", name, long_rise, unit, stops, long_rise / stops, per_stop_bound);
    flat = flat && ok && per_stop_ok;
  };
  judge_floor("fds", "fds", [](const Sample &s) { return static_cast<double>(s.fds); }, bounds.fds,
              bounds.fds_per_stop);
  judge_floor("threads", "threads", [](const Sample &s) { return static_cast<double>(s.threads); }, bounds.threads,
              bounds.threads_per_stop);
  return flat;
}

bool Resources::judge_stand_in(const Process &p, const ResourceBounds &bounds, double seconds) const {
  const double from = p.quiet_half * seconds / 2, mid = from + seconds / 4, to = from + seconds / 2;
  bool flat = true;
  struct Check {
    const char *name;
    const char *unit;
    double (*value)(const Sample &);
    double bound;
  };
  const Check checks[] = {{"rss", "MiB", [](const Sample &s) { return s.rss_mib; }, bounds.rss_mib},
                          {"fds", "fds", [](const Sample &s) { return static_cast<double>(s.fds); }, bounds.fds},
                          {"threads", "threads", [](const Sample &s) { return static_cast<double>(s.threads); },
                           bounds.threads}};
  for (const Check &c : checks) {
    double first = 0, second = 0, stops = 0;
    if (!floor_of(p.samples, from, mid, c.value, &first, &stops) ||
        !floor_of(p.samples, mid, to, c.value, &second, &stops)) {
      const std::string what = std::string(c.name) + " of pid " + std::to_string(p.pid) +
                               ": a quarter of its half has no sample without held calls";
      not_judged(p.name.c_str(), what.c_str());
      flat = false;
      continue;
    }
    const double rise = second - first;
    const bool ok = rise <= c.bound;
    std::printf("resources: %s (pid %d) %-7s floor rise over its quiet half's second quarter %+.2f %s (bound %.2f) "
                "%s\n", p.name.c_str(), p.pid, c.name, rise, c.unit, c.bound, ok ? "ok" : "BEYOND THE BOUND");
    if (!ok)
      journal().breach("resources-flat", "%s %s: floor rise of %.2f %s over the second quarter of its quiet half "
                       "(bound %.2f)", p.name.c_str(), c.name, rise, c.unit, c.bound);
    flat = flat && ok;
  }
  return flat;
}

void Resources::write_csv(const std::string &path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "process,pid,seconds,rss_mib,fds,threads,calls_held_up,last_stops\n");
  auto row = [f](const char *name, int pid, const Sample &s) {
    std::fprintf(f, "%s,%d,%.1f,%.2f,%d,%d,%d,%d\n", name, pid, s.t, s.rss_mib, s.fds, s.threads,
                 s.disturbed ? 1 : 0, s.stops);
  };
  for (const Sample &s : samples_) row("soak", 0, s);
  for (const Process &p : stand_ins_)
    for (const Sample &s : p.samples) row(p.name.c_str(), p.pid, s);
  std::fclose(f);
}

// Three panels, one per series, each scaled to its own range.
void Resources::write_svg(const std::string &path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return;
  const double width = 720, panel = 150, left = 70, right = 20;
  std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               width, 3 * panel + 30);
  struct Series {
    const char *name;
    const char *colour;
    std::function<double(const Sample &)> value;
  };
  const Series series[] = {{"RSS (MiB)", "#1f77b4", [](const Sample &s) { return s.rss_mib; }},
                           {"open fds", "#d62728", [](const Sample &s) { return s.fds; }},
                           {"threads", "#2ca02c", [](const Sample &s) { return s.threads; }}};
  // At least 1, since the x positions are divided by it; the axis starts at 0, not at the first
  // sample.
  const double t_max = samples_.empty() ? 1 : std::max(1.0, samples_.back().t);
  for (int i = 0; i < 3; ++i) {
    const Series &s = series[i];
    // Each panel takes 150 units, of which the plot box has 110. For the second panel top is 160
    // and the box runs from 175 to 285.
    const double top = 10 + i * panel, height = panel - 40;
    double low = 1e300, high = -1e300;
    for (const Sample &x : samples_) low = std::min(low, s.value(x)), high = std::max(high, s.value(x));
    if (samples_.empty()) low = 0, high = 1;
    // A constant series has no range to divide by. Widening it upwards draws the line along the
    // bottom edge of the box.
    if (high - low < 1e-9) high = low + 1;
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", left, top + 10, s.name);
    std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#999\"/>\n",
                 left, top + 15, width - left - right, height);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.1f</text>\n", left - 5, top + 25, high);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.1f</text>\n", left - 5, top + 15 + height, low);
    std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"", s.colour);
    // SVG's y grows downwards, so the scaled value is subtracted from the bottom edge. In the
    // first panel, with a range of 10 to 20, the value 15 lands at 135 - 55 = 80; a sample at half
    // of t_max lands at x = 70 + 315 = 385.
    for (const Sample &x : samples_)
      std::fprintf(f, "%.1f,%.1f ", left + x.t / t_max * (width - left - right),
                   top + 15 + height - (s.value(x) - low) / (high - low) * height);
    std::fprintf(f, "\"/>\n");
  }
  std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">seconds: 0 to %.0f</text>\n</svg>\n", left, 3 * panel + 20, t_max);
  std::fclose(f);
}

}  // namespace soak
