// GET /metrics: the daemon's figures in the Prometheus text exposition
// format (version 0.0.4): names begin with "lyrd_", values are in base
// units (seconds, bytes), counters end in "_total", and "lyrd_info" carries
// the version and mode as labels.  docs/metrics.md lists every metric.
//
// Building the answer reads atomics and small snapshots only: it never
// holds the main loop or the channel-output thread (the outputs' counters
// are published for lock-free reading; the input statistics take the
// receive thread's lock for a copy).
//
// Threading: Collect runs on an HTTP worker.  Writer is a plain builder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class Metrics {
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;

    // Builds exposition text; every family's samples stay together under
    // one HELP and TYPE line.
    class Writer {
    public:
        // type: "counter", "gauge" or "histogram".
        void Family(const std::string& name, const char* type, const std::string& help);
        void Sample(const std::string& name, const Labels& labels, double value);
        void Sample(const std::string& name, double value) { Sample(name, {}, value); }
        const std::string& Text() const { return text; }

        static std::string EscapeLabel(const std::string& value);
        static std::string FormatValue(double v);

    private:
        std::string text;
        std::string pending;  // HELP and TYPE of the family awaiting its first sample
        std::set<std::string> families;
    };

    // What only the HTTP side knows.
    struct Sources {
        std::function<size_t()> eventStreamClients;
    };

    static std::string Collect(const Sources& sources);
    // The board's CPU temperature in °C; false without a sensor.
    static bool CpuTemperature(double& celsius);
};
