// The floor for the SPI pixel CPU figure (bench/bench_direct_outputs.py): a
// bare loop that writes one encoded WS2812 frame of PIXELS pixels to each
// FIFO at FPS frames a second, at absolute deadlines, for SECONDS.  No
// sequence, composing, encoding or device thread: what any player must at
// least spend writing the same bytes to the same devices.
//
//   pixel_floor PIXELS FPS SECONDS FIFO...
// prints "frames N cpu_us T"
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "channeloutput/PixelEncoding.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: pixel_floor PIXELS FPS SECONDS FIFO...\n");
        return 2;
    }
    PixelEncoding::Settings s;
    ColorOrder::Parse("GRB", s.order);
    s.pixels = uint32_t(atoi(argv[1]));
    double fps = atof(argv[2]), seconds = atof(argv[3]);
    std::vector<uint8_t> channels(s.pixels * 3, 0x5A), frame;
    PixelEncoding(s).Encode(channels.data(), frame);
    std::vector<int> fds;
    for (int i = 4; i < argc; i++) {
        int fd = open(argv[i], O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            perror(argv[i]);
            return 1;
        }
        fds.push_back(fd);
    }
    long periodNS = long(1e9 / fps);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long frames = long(seconds * fps);
    for (long f = 0; f < frames; f++) {
        for (int fd : fds)
            for (size_t off = 0; off < frame.size();) {
                ssize_t w = write(fd, frame.data() + off, frame.size() - off);
                if (w <= 0) return 1;
                off += size_t(w);
            }
        next.tv_nsec += periodNS;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long us = ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000L +
              ru.ru_stime.tv_usec;
    printf("frames %ld cpu_us %ld\n", frames, us);
    return 0;
}
