#pragma once
// One TCP or TLS connection as the owner thread sees it: an accepted peer of a
// server or an outgoing client node. Its channel runs on the transport's stream
// loop; what the channel reports arrives here as runnable jobs, in order, on
// the owner thread.

#include <deque>
#include <memory>
#include <string>

#include "net/CKivSocketNET.h"
#include "net/CKivStreamChannel.h"
#include "runtime/CKivRunnableUILib.h"

class CKivSocketTCP;

class CKivSocketStreamTCP : public CKivRunnableUILib, public CKivSocketAddrAccess, protected CKivStreamSink {
public:
    // Messages from the stream loop to the owner thread.
    enum Message {
        kConnected = 100,
        kConnectFailed = 101,
        kClosed = 102,
        kData = 103,
        kIncoming = 105,
        kAdopted = 106,
        kHandshakeFailed = 107,
        kRemovePeer = 108,
        kFailure = 110,
    };

    CKivSocketStreamTCP(CKivSocketTCP& transport, const CSocketAddr& remote);
    ~CKivSocketStreamTCP() override;

    uint64_t GetSerial() const { return m_id.GetSerial(); }
    const CSocketAddr& GetRemote() const { return m_remote; }
    // Stops the channel and the runnable; the object stays reusable.
    void Shutdown();
    // Traffic either way marks the connection busy; the transport's idle
    // ticks close it after a whole period without any.
    void MarkActive();
    bool IdleTick();
    uint64_t LastActivity() const { return m_lastActivity; }

protected:
    // Stream loop -> owner thread.
    void OnStreamConnected() override { Post(kConnected); }
    void OnStreamConnectFailed(const char* reason) override;
    void OnStreamAccepted() override { Post(kAdopted); }
    void OnStreamHandshakeFailed() override { Post(kHandshakeFailed); }
    void OnStreamClosed() override { Post(kClosed); }
    void OnStreamData(std::string_view message, const CSocketAddr& from) override;
    void OnStreamIncoming(int fd, const CSocketAddr&) override;

    // A reference to a new peer record for the remote side, for callbacks.
    CSocketPeerRef NewRef();
    int Transport() const;
    CKivSocketEvents& Events();

    CKivSocketTCP& m_transport;
    CKivSocketId m_id;
    CSocketAddr m_remote;
    std::unique_ptr<CKivStreamChannel> m_channel;
    bool m_idle = false;
    uint64_t m_lastActivity = 0;
};

// A payload of a data job (bytes) or of a failed connect (its reason).
struct CKivSocketSysDataTCP final : CKivRunnableNodeUI {
    std::string bytes;
    CSocketAddr from;
};

// A connection a server accepted.
class CKivSocketServerPeerSysTCP final : public CKivSocketStreamTCP {
public:
    using CKivSocketStreamTCP::CKivSocketStreamTCP;
    // Takes the accepted socket; false when the peer could not start.
    bool Start(int fd, const char* certificateArgument);
    // Closes the connection from our side (idle, or room for a new one),
    // reported as a close; the transport destroys it later.
    void Close();

    bool LocalAddressFor(const CSocketAddr& remote, CSocketAddr& out) override;
    bool SendToAddress(const char* data, int size, const CSocketAddr& remote) override;
    bool IsAliveAccess() override { return false; }
    void ReleasePeer(CSocketPeer* peer) override;

protected:
    void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) override;

private:
    void Remove();
};

// An outgoing connection, connected on first use and reusable after it ended.
//
//   idle --first use--> connecting --> connected --> closed / connect failed --> idle
class CKivSocketClientNodeTCP final : public CKivSocketStreamTCP {
public:
    CKivSocketClientNodeTCP(CKivSocketTCP& transport, const CSocketAddr& remote, bool idleClosing);

    bool LocalAddressFor(const CSocketAddr& remote, CSocketAddr& out) override;
    bool SendToAddress(const char* data, int size, const CSocketAddr& remote) override;
    bool IsAliveAccess() override { return EnsureConnecting(); }
    void ReleasePeer(CSocketPeer* peer) override;

    bool IsConnected() const { return m_connected; }
    bool TakesPartInIdleClosing() const { return m_idleClosing; }

protected:
    void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) override;

private:
    bool EnsureConnecting();
    void CleanUp();

    bool m_started = false;
    bool m_connecting = false;
    bool m_connected = false;
    bool m_idleClosing;
    std::deque<std::string> m_pending;
};
