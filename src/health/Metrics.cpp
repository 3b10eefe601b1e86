/*
 * Renders the daemon's figures in the Prometheus text format. Collect runs the add functions in a
 * fixed order over one Writer; each function announces a family with Family and then writes its
 * samples. The Writer puts a family's HELP and TYPE lines before its first sample only, so a
 * family without samples leaves no trace. The figures come from the player, outputs, inputs,
 * main-loop timing, sync gauges, the HTTP server, statvfs, the board and the ClockWatch.
 */
#include "health/Metrics.h"

#include <sys/statvfs.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Lockstep.h"
#include "Player.h"
#include "Scheduler.h"
#include "channelinput/Bridge.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/ChannelOutputs.h"
#include "common.h"
#include "health/ClockWatch.h"
#include "health/Health.h"
#include "health/SyncGauges.h"
#include "http/httpserver.h"
#include "mainloop/LoopTiming.h"
#include "platform/BoardHealth.h"
#include "platform/Version.h"
#include "platform/Warnings.h"
#include "settings.h"

// ---- writer

std::string Metrics::Writer::EscapeLabel(const std::string& value) {
    // Backslash, double quote and newline are the characters the text format requires escaped in a
    // label value; every other character passes through unchanged.
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Metrics::Writer::FormatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[40];
    // Whole numbers below 1e15 print with no decimals (3.0 gives "3"); other values use nine
    // significant digits (0.005 gives "0.005").
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        snprintf(buf, sizeof(buf), "%.0f", v);
    } else {
        snprintf(buf, sizeof(buf), "%.9g", v);
    }
    return buf;
}

void Metrics::Writer::Family(const std::string& name, const char* type, const std::string& help) {
    // Written with the first sample: a family with none (no outputs, no
    // master) is left out rather than announced empty.
    pending = families.insert(name).second
                  ? "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n"
                  : "";
}

void Metrics::Writer::Sample(const std::string& name, const Labels& labels, double value) {
    // The pending header is flushed once, just before the first sample of its family.
    text += pending;
    pending.clear();
    text += name;
    if (!labels.empty()) {
        text += "{";
        for (size_t i = 0; i < labels.size(); i++) {
            if (i) text += ",";
            text += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + "\"";
        }
        text += "}";
    }
    text += " " + FormatValue(value) + "\n";
}

// ---- the daemon's figures

bool Metrics::CpuTemperature(double& celsius) {
    return BoardHealth::CpuTemperature(celsius);
}

namespace {

// Set during static initialisation, so uptime counts from the moment the program's globals were
// set up.
int64_t processStartNS = LoopTimingNow();

void addDaemon(Metrics::Writer& w) {
    w.Family("lyrd_info", "gauge", "Version and operating mode of this daemon (always 1).");
    w.Sample("lyrd_info", {{"version", getLyrVersion()}, {"mode", getLyrmodeStr()}}, 1);
    w.Family("lyrd_uptime_seconds", "gauge", "Seconds since the daemon started.");
    w.Sample("lyrd_uptime_seconds", double(LoopTimingNow() - processStartNS) / 1e9);
    w.Family("lyrd_warnings", "gauge", "Warnings the daemon shows now (status \"warnings\").");
    w.Sample("lyrd_warnings", double(WarningHolder::GetWarnings().size()));
    // The full health judgment runs here, so lyrd_healthy matches what /healthz would answer at
    // this moment.
    Health::Result h = Health::Now();
    w.Family("lyrd_healthy", "gauge", "1 when GET /healthz answers 200, else 0.");
    w.Sample("lyrd_healthy", h.ok ? 1 : 0);
}

void addPlayer(Metrics::Writer& w) {
    int status = Player::INSTANCE.GetStatus();
    // Statuses 1, 2, 3 and 5 count as playing; 0 (idle) and 4 (stopping now) do not.
    bool playing = status == 1 || status == 2 || status == 3 || status == 5;
    w.Family(
        "lyrd_player_status", "gauge",
        "Player status: 0 idle, 1 playing, 2 stopping gracefully, 3 stopping after the loop, 4 stopping now, "
        "5 paused.");
    w.Sample("lyrd_player_status", status);
    w.Family("lyrd_playing", "gauge", "1 while a playlist plays (or is paused), else 0.");
    w.Sample("lyrd_playing", playing ? 1 : 0);
    w.Family("lyrd_playlist_info", "gauge",
             "The playlist playing now as a label (\"\" when idle); always 1.");
    // The playlist name is used only while playing; otherwise the label value is empty.
    w.Sample("lyrd_playlist_info", {{"playlist", playing ? Player::INSTANCE.GetPlaylistName() : ""}}, 1);
    // With no scheduler this family is not announced at all.
    if (scheduler) {
        w.Family("lyrd_schedule_held", "gauge", "1 while scheduled starts wait for a trusted clock.");
        w.Sample("lyrd_schedule_held", scheduler->GetHoldReason().empty() ? 0 : 1);
    }
}

void addOutputs(Metrics::Writer& w) {
    ChannelOutputStats s = GetChannelOutputStats();
    w.Family("lyrd_output_thread_running", "gauge", "1 while the channel-output thread runs.");
    w.Sample("lyrd_output_thread_running", ChannelOutputThreadIsRunning() ? 1 : 0);
    w.Family("lyrd_output_frames_skipped_total", "counter",
             "Frame deadlines that passed without their frame.");
    w.Sample("lyrd_output_frames_skipped_total", double(s.framesSkipped));
    std::vector<ChannelOutputCount> outs = GetChannelOutputCounts();
    w.Family("lyrd_output_frames_total", "counter", "Frames given to each channel output.");
    for (const auto& o : outs)
        w.Sample("lyrd_output_frames_total", {{"output", std::to_string(o.index)}, {"type", o.type}},
                 double(o.frames));
    w.Family("lyrd_output_frames_late_total", "counter",
             "Frames each output sent more than half a frame period after their deadline.");
    for (const auto& o : outs)
        w.Sample("lyrd_output_frames_late_total", {{"output", std::to_string(o.index)}, {"type", o.type}},
                 double(o.late));
}

void addInputs(Metrics::Writer& w) {
    Json::Value stats = GetE131UniverseBytesReceived();
    w.Family("lyrd_input_packets_total", "counter", "Data packets received per input universe.");
    for (const auto& u : stats["universes"])
        w.Sample(
            "lyrd_input_packets_total",
            {{"protocol", u["protocol"].asString()}, {"universe", std::to_string(u["universe"].asInt())}},
            u["packets"].asDouble());
    w.Family("lyrd_input_errors_total", "counter",
             "Packets refused per input universe (malformed, out of order, over the source limit).");
    for (const auto& u : stats["universes"]) {
        const Json::Value& e = u["errors"];
        // The three kinds of refusal are summed into one counter per universe.
        double n = e["malformed"].asDouble() + e["outOfOrder"].asDouble() + e["sourceLimit"].asDouble();
        w.Sample(
            "lyrd_input_errors_total",
            {{"protocol", u["protocol"].asString()}, {"universe", std::to_string(u["universe"].asInt())}}, n);
    }
}

void addMainLoop(Metrics::Writer& w) {
    const LoopHistogram& gaps = LoopTiming::INSTANCE.Gaps();
    const char* name = "lyrd_main_loop_gap_seconds";
    w.Family(name, "histogram", "Time between the starts of two main-loop iterations.");
    static const double edges[] = {0.005, 0.01, 0.015, 0.02, 0.03, 0.05, 0.075, 0.1};
    uint64_t total = gaps.Count();
    for (double e : edges) {
        // Edges become whole nanoseconds with rounding (0.005 s gives 5000000 ns); each bucket
        // counts the gaps at most that long, so bucket counts are cumulative.
        uint64_t n = gaps.CountAtMost(int64_t(e * 1e9 + 0.5));
        // Capped at the total so that no bucket exceeds the +Inf bucket if the histogram changes
        // between the two reads.
        w.Sample(std::string(name) + "_bucket", {{"le", Metrics::Writer::FormatValue(e)}},
                 double(std::min(n, total)));
    }
    w.Sample(std::string(name) + "_bucket", {{"le", "+Inf"}}, double(total));
    w.Sample(std::string(name) + "_sum", double(gaps.SumNS()) / 1e9);
    w.Sample(std::string(name) + "_count", double(total));
}

void addSync(Metrics::Writer& w) {
    int64_t now = LoopTimingNow();
    double seconds = 0;
    std::string master = lockstep ? lockstep->GetMasterAddress() : "";
    w.Family("lyrd_sync_offset_seconds", "gauge",
             "On a remote: its sequence position minus its master's, from the latest sync packet.");
    // A sample is written only when the gauge has a value; otherwise the header stays pending and
    // the next Family call drops it.
    if (SyncGauges::GetSequenceOffset(now, seconds))
        w.Sample("lyrd_sync_offset_seconds", {{"master", master}}, seconds);
    w.Family("lyrd_media_offset_seconds", "gauge", "On a remote: its media position minus its master's.");
    if (SyncGauges::GetMediaOffset(now, seconds))
        w.Sample("lyrd_media_offset_seconds", {{"master", master}}, seconds);
    if (lockstep) {
        w.Family("lyrd_sync_systems", "gauge", "Other systems of the show network this one knows.");
        w.Sample("lyrd_sync_systems", double(lockstep->GetRemoteSystems().size()));
    }
}

void addHttp(Metrics::Writer& w, const Metrics::Sources& src) {
    w.Family("lyrd_http_responses_total", "counter", "HTTP answers sent, by status class.");
    // One counter per status class, 1xx to 5xx.
    for (int c = 1; c <= 5; c++)
        w.Sample("lyrd_http_responses_total", {{"code", std::to_string(c) + "xx"}},
                 double(httpserver::responses_by_class(c)));
    // The client-count source is optional; without it this family is left out.
    if (src.eventStreamClients) {
        w.Family("lyrd_event_stream_clients", "gauge", "Pages connected to the live event stream.");
        w.Sample("lyrd_event_stream_clients", double(src.eventStreamClients()));
    }
}

void addBoard(Metrics::Writer& w) {
    struct statvfs v;
    if (statvfs(getLyrMediaDir().c_str(), &v) == 0) {
        w.Family("lyrd_media_free_bytes", "gauge", "Free space of the media directory's file system.");
        // f_bavail counts the blocks available to an unprivileged process; multiplying by the
        // fragment size gives bytes.
        w.Sample("lyrd_media_free_bytes", double(v.f_bavail) * double(v.f_frsize));
        w.Family("lyrd_media_size_bytes", "gauge", "Size of the media directory's file system.");
        w.Sample("lyrd_media_size_bytes", double(v.f_blocks) * double(v.f_frsize));
    }
    double celsius = 0;
    if (Metrics::CpuTemperature(celsius)) {
        w.Family("lyrd_cpu_temperature_celsius", "gauge", "The board's CPU temperature.");
        w.Sample("lyrd_cpu_temperature_celsius", celsius);
    }
    ClockWatch::State clock = ClockWatch::Daemon().Get();
    w.Family("lyrd_clock_synchronized", "gauge", "1 when the kernel says the clock is synchronised.");
    w.Sample("lyrd_clock_synchronized", clock.synchronized ? 1 : 0);
    w.Family("lyrd_clock_plausible", "gauge",
             "1 unless the clock reads a time before this software was built.");
    w.Sample("lyrd_clock_plausible", clock.plausible ? 1 : 0);
}

}  // namespace

// The call order fixes the order of families in the output.
std::string Metrics::Collect(const Sources& sources) {
    Writer w;
    addDaemon(w);
    addPlayer(w);
    addOutputs(w);
    addInputs(w);
    addMainLoop(w);
    addSync(w);
    addHttp(w, sources);
    addBoard(w);
    return w.Text();
}
