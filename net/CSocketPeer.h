#pragma once
// Remote peers as seen by one socket, and the references upper layers keep.
// A peer is counted by its references and unlinks itself from its socket when
// the last one goes; a closed socket clears its peers' owner, so references
// that outlive it stay valid and their operations fail quietly.
// Owner thread only.

#include <cstdint>

#include "net/CSocketAddr.h"

class CKivSocketAddrAccess;

// A process-wide serial: 1, 2, ..., 0xFFFFFFFFFFFFFFFE, then 1 again.
class CKivSocketId {
public:
    CKivSocketId() : m_serial(Next()) {}
    uint64_t GetSerial() const { return m_serial; }
    static uint64_t Next();
    // Tests: where the counter stands.
    static void SetCounterForTesting(uint64_t value);

private:
    uint64_t m_serial;
};

class CSocketPeer {
public:
    CSocketPeer(int transport, const CSocketAddr& remote, CKivSocketAddrAccess* owner);
    CSocketPeer(const CSocketPeer&) = delete;
    CSocketPeer& operator=(const CSocketPeer&) = delete;

    int GetTransport() const { return m_transport; }
    const CSocketAddr& GetRemote() const { return m_remote; }
    CKivSocketAddrAccess* GetOwner() const { return m_owner; }
    int GetRefCount() const { return m_refs; }

    void AddRef() { ++m_refs; }
    void Release();

private:
    friend class CKivSocketAddrAccess;
    ~CSocketPeer() = default;

    int m_transport;
    CSocketAddr m_remote;
    int m_refs = 0;
    CKivSocketAddrAccess* m_owner;
    CSocketPeer* m_prev = nullptr;
    CSocketPeer* m_next = nullptr;
};

class CSocketPeerRef {
public:
    CSocketPeerRef() = default;
    CSocketPeerRef(CSocketPeer* peer, uint64_t serial, int family);
    // A copy never owns.
    CSocketPeerRef(const CSocketPeerRef& other);
    CSocketPeerRef& operator=(const CSocketPeerRef& other);
    ~CSocketPeerRef();

    void Clear();
    bool IsEmpty() const { return m_peer == nullptr; }
    CSocketPeer* GetPeer() const { return m_peer; }
    uint64_t GetSerial() const { return m_serial; }
    // 0: seen on the IPv4 socket, 1: on the IPv6 socket.
    int GetFamily() const { return m_family; }
    bool IsOwning() const { return m_owning; }
    void SetOwning(bool owning) { m_owning = owning; }

    // Through the peer's socket; false (nothing done) when it is gone.
    bool Send(const char* data, int size) const;
    bool IsAlive() const;
    bool LocalAddress(const char* towardHost, CSocketAddr& out) const;

private:
    CSocketPeer* m_peer = nullptr;
    uint64_t m_serial = 0;
    int m_family = 0;
    bool m_owning = false;
};

// The part of every socket that its peers reach.
class CKivSocketAddrAccess {
public:
    CKivSocketAddrAccess() = default;
    virtual ~CKivSocketAddrAccess() { DetachPeers(); }
    CKivSocketAddrAccess(const CKivSocketAddrAccess&) = delete;
    CKivSocketAddrAccess& operator=(const CKivSocketAddrAccess&) = delete;

    virtual bool LocalAddressFor(const CSocketAddr& remote, CSocketAddr& out) = 0;
    virtual bool SendToAddress(const char* data, int size, const CSocketAddr& remote) = 0;
    virtual bool IsAliveAccess() { return false; }
    virtual void ReleasePeer(CSocketPeer*) {}

    // A new peer linked to this socket (count 0 until a reference takes it).
    CSocketPeer* NewPeer(int transport, const CSocketAddr& remote);
    // Clears every peer's owner and empties the list (socket closed).
    void DetachPeers();
    int PeerCount() const { return m_peerCount; }

private:
    friend class CSocketPeer;
    void Unlink(CSocketPeer* peer);

    CSocketPeer* m_head = nullptr;
    int m_peerCount = 0;
};
