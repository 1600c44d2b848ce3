#pragma once
// Following a chip on its own USB port, which goes when the chip resets and
// comes back, possibly under another COM number. The batch only closes the
// port; its follower waits for the port to go, looks for the chip's next
// port, opens it for a channel waiting for a chip and starts that channel's
// sync phase (DownloadBatch::startSyncPhase).
namespace qv {

class ChipPortFollower {
public:
    virtual ~ChipPortFollower() = default;
    // The batch has closed COM<portNumber> for its chip to reset. With
    // `reenumerate` the chip's next port is looked for at once; otherwise
    // the port is first watched until it has gone.
    virtual void followChip(int portNumber, bool reenumerate) = 0;
};

}  // namespace qv
