/*
 * Turns the readings of a run into a verdict, a markdown report and an SVG chart. Judge() compares
 * peaks around the end of the warm-up with peaks at the end of the run and writes one finding per
 * check. Markdown() prints those findings above the table of samples, while Svg() draws from the
 * samples alone. The samples must be in time order, 10 s apart, for the windows to cover 30 s.
 */
#include "samples.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

// Takes doubles only, so formats must use %f forms and integers are passed converted. Unused
// arguments are ignored; longer rows are joined from several calls.
std::string Fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

}  // namespace

Verdict Judge(const std::vector<Sample>& s, int warmup, int quietBefore, int quietAfter) {
  Verdict v;
  auto first =
      std::find_if(s.begin(), s.end(), [&](const Sample& x) { return x.seconds >= warmup; });
  // Four samples keep the two windows apart: the last three then all come after the first one past
  // the warm-up. It also guarantees that first can be dereferenced below.
  if (std::distance(first, s.end()) < 4) {
    v.ok = false;
    v.findings.push_back("too few samples after the warm-up to judge");
    return v;
  }
  // Peaks against peaks: the load dips at every forced reconnect, so each
  // side takes the highest reading of a 30 s window (the last one before
  // the warm-up ends, and the end of the run).
  Sample base, end;
  for (auto it = s.begin(); it != first + 1; ++it) {
    // With a warm-up of 120 s this skips 90 s and earlier and keeps 100, 110 and 120 s.
    if (it->seconds <= first->seconds - 30) continue;
    base.rssKiB = std::max(base.rssKiB, it->rssKiB);
    base.fds = std::max(base.fds, it->fds);
    base.threads = std::max(base.threads, it->threads);
  }
  for (auto it = s.end() - 3; it != s.end(); ++it) {
    end.rssKiB = std::max(end.rssKiB, it->rssKiB);
    end.fds = std::max(end.fds, it->fds);
    end.threads = std::max(end.threads, it->threads);
  }
  const int64_t rss = end.rssKiB;
  const int fds = end.fds, threads = end.threads;
  // Only growth counts, so a drop always passes. A failed check does not stop the later ones, and
  // the report lists them all.
  auto check = [&](const char* what, double from, double to, double allowed, const char* unit) {
    bool good = to <= from + allowed;
    v.ok = v.ok && good;
    v.findings.push_back(std::string(what) + Fmt(": %.0f -> %.0f ", from, to) + unit +
                         Fmt(" (allowed +%.0f): ", allowed) + (good ? "ok" : "GROWTH"));
  };
  // From 20000 KiB the allowance is 4096 + 1000, so up to 25096 KiB passes.
  check("RSS", double(base.rssKiB), double(rss), 4096 + base.rssKiB * 0.05, "KiB");
  // From 250 descriptors the allowance is 25 + 8, so up to 283 passes.
  check("descriptors under load", base.fds, fds, base.fds * 0.10 + 8, "");
  check("threads", base.threads, threads, 0, "");
  check("descriptors without load (before -> after)", quietBefore, quietAfter, 2, "");
  return v;
}

std::string Markdown(const std::vector<Sample>& s, const Verdict& v, const std::string& header) {
  std::string md = header + "\n";
  for (const auto& f : v.findings) md += "- " + f + "\n";
  md += std::string("- verdict: ") + (v.ok ? "**pass**" : "**FAIL**") + "\n\n";
  md += "| s | RSS KiB | fds | threads | TCP exchanges |\n|---:|---:|---:|---:|---:|\n";
  for (const auto& x : s) {
    md += Fmt("| %.0f | %.0f | %.0f ", x.seconds, double(x.rssKiB), x.fds) +
          Fmt("| %.0f | %.0f |\n", x.threads, double(x.tcpRounds));
  }
  return md;
}

std::string Svg(const std::vector<Sample>& s, int warmup) {
  // The margins leave a plot area of 540 by 190 inside the picture for the curves, with the labels
  // around it.
  constexpr double W = 640, H = 240, L = 50, R = 50, T = 20, B = 30;
  if (s.empty()) return "";
  // The floor of 1 here and in the maxima below keeps the scales from dividing by zero.
  const double tmax = std::max(1, s.back().seconds);
  int64_t rmax = 1;
  int fmax = 1;
  for (const auto& x : s) {
    rmax = std::max(rmax, x.rssKiB);
    fmax = std::max(fmax, x.fds);
  }
  // A fifth of headroom keeps the peaks off the frame. Each curve has its own scale, RSS in MiB
  // and descriptors as a count.
  const double rtop = double(rmax) * 1.2 / 1024, ftop = fmax * 1.2;
  auto X = [&](double t) { return L + (W - L - R) * t / tmax; };
  // SVG's y axis points down, hence the 1 - v / top: zero lands at y 210 and the top of the scale
  // at y 20.
  auto Y = [&](double v, double top) { return T + (H - T - B) * (1 - v / top); };
  auto line = [&](auto value, double top, const char* color) {
    std::string pts;
    for (const auto& x : s) pts += Fmt("%.1f,%.1f ", X(x.seconds), Y(value(x), top));
    return "<polyline fill=\"none\" stroke=\"" + std::string(color) +
           "\" stroke-width=\"2\" points=\"" + pts + "\"/>\n";
  };
  std::string svg =
      Fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" ", W, H) +
      "font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += Fmt("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" ", L, T, W - L - R) +
         Fmt("height=\"%.0f\" fill=\"none\" stroke=\"#999\"/>\n", H - T - B);
  // The warm-up band is drawn before the curves, since later SVG elements cover earlier ones.
  svg += Fmt("<rect x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" ", L, T, X(warmup) - L) +
         Fmt("height=\"%.0f\" fill=\"#eee\"/>\n", H - T - B);
  svg += line([](const Sample& x) { return x.rssKiB / 1024.0; }, rtop, "#c33");
  svg += line([](const Sample& x) { return double(x.fds); }, ftop, "#36c");
  svg += Fmt("<text x=\"4\" y=\"%.0f\" fill=\"#c33\">RSS MiB</text>\n", T + 10);
  svg += Fmt("<text x=\"4\" y=\"%.0f\" fill=\"#c33\">%.1f</text>\n", T + 24, rtop);
  svg += Fmt("<text x=\"%.0f\" y=\"%.0f\" fill=\"#36c\">fds</text>\n", W - R + 4, T + 10);
  svg += Fmt("<text x=\"%.0f\" y=\"%.0f\" fill=\"#36c\">%.0f</text>\n", W - R + 4, T + 24, ftop);
  svg += Fmt("<text x=\"%.0f\" y=\"%.0f\">0 s</text>\n", L, H - 10);
  svg +=
      Fmt("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.0f s</text>\n", W - R, H - 10, tmax);
  svg += Fmt("<text x=\"%.0f\" y=\"%.0f\">warm-up</text>\n", L + 4, T + 14);
  svg += "</svg>\n";
  return svg;
}

}  // namespace bench
