/*
 * Keeps the remote peers of a socket in a doubly linked list and counts the references to them.
 * NewPeer links a peer, CSocketPeerRef objects hold it, and the last Release unlinks and deletes
 * it. When the socket goes first, DetachPeers only cuts the owner pointers, and the remaining
 * references delete the peers later. The counts and the serial counter have no locking.
 */
#include "net/CSocketPeer.h"

namespace {
uint64_t g_serialCounter = 0;  // owner threads only
}

uint64_t CKivSocketId::Next() {
    ++g_serialCounter;
    // UINT64_MAX and 0 are not handed out: after UINT64_MAX - 1 comes 1. Zero is the serial of an
    // empty reference.
    if (g_serialCounter == UINT64_MAX || g_serialCounter == 0) g_serialCounter = 1;
    return g_serialCounter;
}

void CKivSocketId::SetCounterForTesting(uint64_t value) { g_serialCounter = value; }

CSocketPeer::CSocketPeer(int transport, const CSocketAddr& remote, CKivSocketAddrAccess* owner)
    : m_transport(transport), m_remote(remote), m_owner(owner) {}

void CSocketPeer::Release() {
    if (--m_refs > 0) return;
    // Unlinking comes before the delete, so the list never points to a freed peer. A detached peer
    // has no owner and is in no list.
    if (m_owner) m_owner->Unlink(this);
    delete this;
}

CSocketPeer* CKivSocketAddrAccess::NewPeer(int transport, const CSocketAddr& remote) {
    auto* peer = new CSocketPeer(transport, remote, this);
    peer->m_next = m_head;
    if (m_head) m_head->m_prev = peer;
    m_head = peer;
    ++m_peerCount;
    return peer;
}

void CKivSocketAddrAccess::Unlink(CSocketPeer* peer) {
    (peer->m_prev ? peer->m_prev->m_next : m_head) = peer->m_next;
    if (peer->m_next) peer->m_next->m_prev = peer->m_prev;
    peer->m_prev = peer->m_next = nullptr;
    peer->m_owner = nullptr;
    --m_peerCount;
}

void CKivSocketAddrAccess::DetachPeers() {
    while (m_head) Unlink(m_head);
}

CSocketPeerRef::CSocketPeerRef(CSocketPeer* peer, uint64_t serial, int family)
    : m_peer(peer), m_serial(serial), m_family(family) {
    if (m_peer) m_peer->AddRef();
}

CSocketPeerRef::CSocketPeerRef(const CSocketPeerRef& other)
    : m_peer(other.m_peer), m_serial(other.m_serial), m_family(other.m_family) {
    if (m_peer) m_peer->AddRef();
}

CSocketPeerRef& CSocketPeerRef::operator=(const CSocketPeerRef& other) {
    if (this == &other) return *this;
    CSocketPeer* incoming = other.m_peer;
    // Both references may hold the same peer; without this extra count, Clear could delete it
    // before it is stored.
    if (incoming) incoming->AddRef();
    uint64_t serial = other.m_serial;
    int family = other.m_family;
    Clear();
    m_peer = incoming;
    m_serial = serial;
    m_family = family;
    return *this;
}

CSocketPeerRef::~CSocketPeerRef() { Clear(); }

void CSocketPeerRef::Clear() {
    CSocketPeer* peer = m_peer;
    bool owning = m_owning;
    // The members are emptied before any callback, so if ReleasePeer leads back to Clear on this
    // reference, the nested call finds nothing to release.
    m_peer = nullptr;
    m_owning = false;
    m_serial = 0;
    m_family = 0;
    if (!peer) return;
    // Our count keeps the record alive while its socket lets go of it.
    if (owning && peer->GetOwner()) peer->GetOwner()->ReleasePeer(peer);
    peer->Release();
}

bool CSocketPeerRef::Send(const char* data, int size) const {
    if (!m_peer || !m_peer->GetOwner()) return false;
    return m_peer->GetOwner()->SendToAddress(data, size, m_peer->GetRemote());
}

bool CSocketPeerRef::IsAlive() const { return m_peer && m_peer->GetOwner() && m_peer->GetOwner()->IsAliveAccess(); }

// The host argument is not used: the peer's own remote address decides.
bool CSocketPeerRef::LocalAddress(const char*, CSocketAddr& out) const {
    if (!m_peer || !m_peer->GetOwner()) return false;
    return m_peer->GetOwner()->LocalAddressFor(m_peer->GetRemote(), out);
}
