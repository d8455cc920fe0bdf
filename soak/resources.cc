// SPDX-License-Identifier: LGPL-2.1-or-later
#include "resources.hh"

#include "journal.hh"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace soak {

namespace {

// A field of /proc/PID/status ("self" by default), 0 when it cannot be read.
long status_field(const char *name, const std::string &pid = "self") {
  gchar *text = nullptr;
  if (!g_file_get_contents(("/proc/" + pid + "/status").c_str(), &text, nullptr, nullptr)) return 0;
  long value = 0;
  const size_t length = std::strlen(name);
  gchar **lines = g_strsplit(text, "\n", -1);
  for (gchar **line = lines; *line; ++line)
    if (std::strncmp(*line, name, length) == 0 && (*line)[length] == ':') value = std::atol(*line + length + 1);
  g_strfreev(lines);
  g_free(text);
  return value;
}

int open_fds() {
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (!dir) return 0;
  int n = 0;
  while (g_dir_read_name(dir)) ++n;
  g_dir_close(dir);
  return n - 1;  // the directory's own
}

// Least squares, per minute.
double slope(const std::vector<std::pair<double, double>> &points) {
  if (points.size() < 2) return 0;
  double mx = 0, my = 0;
  for (const auto &p : points) mx += p.first, my += p.second;
  mx /= points.size();
  my /= points.size();
  double sxy = 0, sxx = 0;
  for (const auto &p : points) sxy += (p.first - mx) * (p.second - my), sxx += (p.first - mx) * (p.first - mx);
  return sxx > 0 ? sxy / sxx * 60 : 0;
}

}  // namespace

double rss_mib_of(int pid) { return pid > 0 ? status_field("VmRSS", std::to_string(pid)) / 1024.0 : 0; }

void Resources::sample(bool disturbed, const StandInPids &stand_ins) {
  Sample s{now_s(), status_field("VmRSS") / 1024.0, open_fds(), static_cast<int>(status_field("Threads")), disturbed,
           stand_ins.simulator, rss_mib_of(stand_ins.simulator), stand_ins.taloqd, rss_mib_of(stand_ins.taloqd)};
  journal().log("resources: rss %.1f MiB, %d fds, %d threads%s; storage-sim %.1f MiB, taloqd %.1f MiB", s.rss_mib,
                s.fds, s.threads, disturbed ? " (calls held up)" : "", s.sim_rss_mib, s.taloqd_rss_mib);
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back(s);
}

bool Resources::judge(const ResourceBounds &bounds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The last quarter (at least three samples) and the quarter before it.
  const size_t n = samples_.size();
  const size_t quarter = std::max<size_t>(3, n / 4);
  if (n < 2 * quarter) {
    std::printf("resources: too few samples (%zu) to judge\n", n);
    return true;
  }
  const std::vector<Sample> last(samples_.end() - quarter, samples_.end());
  const std::vector<Sample> before(samples_.end() - 2 * quarter, samples_.end() - quarter);
  const double span_min = (last.back().t - last.front().t) / 60;
  bool flat = true;
  // RSS is judged by the growth its slope gives over the quarter. Open fds
  // and threads swing by the library's own event-bus consumer (a connection
  // and a thread that exist only while a start runs it): they are judged by
  // their floor, the least value of the last quarter against that of the
  // quarter before, which a leak raises and a swing does not.
  auto judge_one = [&](const char *name, const char *unit, std::function<double(const Sample &)> value, double bound,
                       bool by_floor) {
    std::vector<std::pair<double, double>> points;
    double floor_last = 1e300, floor_before = 1e300;
    for (const Sample &s : last) {
      points.emplace_back(s.t, value(s));
      if (!s.disturbed) floor_last = std::min(floor_last, value(s));
    }
    for (const Sample &s : before)
      if (!s.disturbed) floor_before = std::min(floor_before, value(s));
    const double per_minute = slope(points);
    if (by_floor && (floor_last > 1e299 || floor_before > 1e299)) {
      std::printf("resources: %-7s last quarter: slope %+.3f %s/min; floor not judged (no sample without held "
                  "calls in one of the quarters)\n", name, per_minute, unit);
      return;
    }
    const double growth = by_floor ? floor_last - floor_before : per_minute * span_min;
    const bool ok = growth <= bound;
    std::printf("resources: %-7s last quarter (%zu samples, %.1f min): slope %+.3f %s/min; %s %+.2f %s "
                "(bound %.2f) %s\n",
                name, quarter, span_min, per_minute, unit, by_floor ? "floor rise" : "growth", growth, unit, bound,
                ok ? "ok" : "BEYOND THE BOUND");
    if (!ok)
      journal().breach("resources-flat", "%s: %s of %.2f %s over the last quarter (bound %.2f)", name,
                       by_floor ? "floor rise" : "growth", growth, unit, bound);
    flat = flat && ok;
  };
  judge_one("rss", "MiB", [](const Sample &s) { return s.rss_mib; }, bounds.rss_mib, false);
  judge_one("fds", "fds", [](const Sample &s) { return s.fds; }, bounds.fds, true);
  judge_one("threads", "threads", [](const Sample &s) { return s.threads; }, bounds.threads, true);
  // A stand-in that the soak restarted begins afresh: its growth counts over
  // the samples of the process that runs at the end.
  auto judge_stand_in = [&](const char *name, int Sample::*pid, double Sample::*rss) {
    std::vector<std::pair<double, double>> points;
    for (const Sample &s : last)
      if (s.*pid != 0 && s.*pid == last.back().*pid && s.*rss > 0) points.emplace_back(s.t, s.*rss);
    if (points.size() < 3) {
      std::printf("resources: %-7s not judged (fewer than 3 samples of one process in the last quarter)\n", name);
      return;
    }
    const double per_minute = slope(points);
    const double growth = per_minute * (points.back().first - points.front().first) / 60;
    const bool ok = growth <= bounds.rss_mib;
    std::printf("resources: %-7s last quarter (%zu samples of pid %d): slope %+.3f MiB/min; growth %+.2f MiB "
                "(bound %.2f) %s\n",
                name, points.size(), last.back().*pid, per_minute, growth, bounds.rss_mib,
                ok ? "ok" : "BEYOND THE BOUND");
    if (!ok)
      journal().breach("resources-flat", "%s: growth of %.2f MiB over the last quarter (bound %.2f)", name, growth,
                       bounds.rss_mib);
    flat = flat && ok;
  };
  judge_stand_in("sim rss", &Sample::sim_pid, &Sample::sim_rss_mib);
  judge_stand_in("taloqd rss", &Sample::taloqd_pid, &Sample::taloqd_rss_mib);
  return flat;
}

void Resources::write_csv(const std::string &path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "seconds,rss_mib,fds,threads,calls_held_up,sim_pid,sim_rss_mib,taloqd_pid,taloqd_rss_mib\n");
  for (const Sample &s : samples_)
    std::fprintf(f, "%.1f,%.2f,%d,%d,%d,%d,%.2f,%d,%.2f\n", s.t, s.rss_mib, s.fds, s.threads, s.disturbed ? 1 : 0,
                 s.sim_pid, s.sim_rss_mib, s.taloqd_pid, s.taloqd_rss_mib);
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
  const double t_max = samples_.empty() ? 1 : std::max(1.0, samples_.back().t);
  for (int i = 0; i < 3; ++i) {
    const Series &s = series[i];
    const double top = 10 + i * panel, height = panel - 40;
    double low = 1e300, high = -1e300;
    for (const Sample &x : samples_) low = std::min(low, s.value(x)), high = std::max(high, s.value(x));
    if (samples_.empty()) low = 0, high = 1;
    if (high - low < 1e-9) high = low + 1;
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", left, top + 10, s.name);
    std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#999\"/>\n",
                 left, top + 15, width - left - right, height);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.1f</text>\n", left - 5, top + 25, high);
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.1f</text>\n", left - 5, top + 15 + height, low);
    std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"", s.colour);
    for (const Sample &x : samples_)
      std::fprintf(f, "%.1f,%.1f ", left + x.t / t_max * (width - left - right),
                   top + 15 + height - (s.value(x) - low) / (high - low) * height);
    std::fprintf(f, "\"/>\n");
  }
  std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">seconds: 0 to %.0f</text>\n</svg>\n", left, 3 * panel + 20, t_max);
  std::fclose(f);
}

}  // namespace soak
