// The receive side of the channel inputs.  sACN: UDP 5568, unicast and the
// multicast group 239.255.hi.lo of every configured universe.  Art-Net: the
// board's shared port (ArtNetPort), whose thread feeds ChannelInputs and
// wakes this receiver through an eventfd.  Datagrams are read in batches
// (recvmmsg).
//
// Multicast groups are joined on every interface that is up, can multicast
// and has an IPv4 address, or only on the group's named "interface".  An
// isolated show network has no route for 239.0.0.0/8 and no default route,
// so letting the kernel pick the interface fails there.  When interfaces
// come, go or change addresses (the network monitor says so) the
// memberships are brought up to date on this thread.
//
// The universe discovery group (239.255.250.214) is joined too, and the
// groups of the synchronisation addresses that configured universes name,
// as they appear.
//
// ReadBurst coalesces by the console's frame: after the first datagram it
// keeps reading until the frame is complete (ChannelInputs::BurstComplete:
// every universe the console sent lately has sent, a sync packet came, or
// the next frame began),
// so each console frame leaves as one output frame however long the console
// takes to send it; a lost packet holds the frame only until the deadline
// BurstTiming sets from the console's own timing, and a synchronisation
// packet that showed held universes ends it at once.
//
// Threading: the owner's thread only (the bridge's receive thread), except
// the network monitor's callback, which only signals an eventfd.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channelinput/ArtNetPort.h"
#include "channelinput/BurstTiming.h"
#include "channelinput/ChannelInputs.h"
#include "channelinput/InputSocket.h"

class InputReceiver {
public:
    // clock: monotonic ns, the same clock the rest of the output layer uses.
    InputReceiver(ChannelInputs& inputs, std::function<int64_t()> clock);
    ~InputReceiver();
    InputReceiver(const InputReceiver&) = delete;
    InputReceiver& operator=(const InputReceiver&) = delete;

    // Opens what the configured protocols need; false when nothing opened.
    bool Open();
    std::vector<int> Descriptors() const;
    // Reads every datagram waiting now; true when bridge data changed.
    bool Drain();
    // Drain, then wait for the rest of the console's frame (see above); true
    // when bridge data changed.
    bool ReadBurst();
    // The board's Art-Net port, when an Art-Net universe is configured.
    std::shared_ptr<ArtNetPort> ArtNet() const { return artnet; }

    // An interface as the membership rule sees it.
    struct Interface {
        std::string name;
        int index = 0;
        bool usable = false;  // up, multicast-capable, not loopback, with an IPv4 address
    };
    // A multicast group (network order) and the interface named for it ("" for all).
    using Group = std::pair<uint32_t, std::string>;
    // The (group, interface index) memberships wanted: each group on its
    // named interface when that is usable, else on every usable one.
    static std::set<std::pair<uint32_t, int>> WantedMemberships(const std::vector<Group>& groups,
                                                                const std::vector<Interface>& interfaces);

    const BurstTiming& Timing() const { return timing; }

private:
    static const int BATCH = 64;
    // Above the largest valid packet: a universe discovery page of 512
    // universes is 1144 bytes.
    static const int BUFFER = 1280;

    bool openArtNet();
    void updateMemberships();
    bool drainSacn();

    ChannelInputs& inputs;
    std::function<int64_t()> clock;
    int sacnFd = -1;
    std::shared_ptr<ArtNetPort> artnet;
    int artnetSide = 0;
    std::shared_ptr<WakeFd> artnetWake;  // data from the Art-Net port
    std::shared_ptr<WakeFd> netWake;     // network interfaces changed
    int monitorId = 0;
    std::set<std::pair<uint32_t, int>> joined;  // (group, interface index)
    uint32_t syncVersion = 0;                   // of the synchronisation addresses joined
    bool wholeFrame = false;                    // this burst ended with a synchronisation packet
    std::set<std::string> waiting;              // named interfaces not usable yet (warned)
    bool warnedLimit = false;
    bool reported = false;
    std::vector<uint8_t> buffers;
    std::vector<struct mmsghdr> msgs;
    std::vector<struct iovec> iovs;
    std::vector<sockaddr_in> from;
    BurstTiming timing;
};
