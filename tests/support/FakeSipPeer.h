#pragma once
// The other side of a SIP conversation, played by a test: a UDP socket on
// 127.0.0.1 that receives requests, answers them and sends its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sip/CSIPPacket.h"
#include "support/LoopbackSocket.h"

class FakeSipPeer {
public:
    FakeSipPeer() {
        m_fd = BindLoopback(SOCK_DGRAM, m_port);
    }
    ~FakeSipPeer() { close(m_fd); }
    int Port() const { return m_port; }
    // Room for many answers arriving at once (capped by net.core.rmem_max).
    void SetReceiveBuffer(int bytes) { setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    // The next datagram as text ("" after the timeout); remembers its sender.
    // Only SIP and keep-alives count: a loopback port is shared by every test
    // process in turn, and a DNS query meant for another test's server that
    // had this port before is not something our engine sent.
    std::string ReceiveText(int timeoutMs = 2000) {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) return std::string();
            char buffer[8192];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t size = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (size > 0 && !(buffer[0] == '\r' || (buffer[0] >= 'A' && buffer[0] <= 'Z'))) continue;
            m_from = from;
            lastText = size < 0 ? std::string() : std::string(buffer, static_cast<size_t>(size));
            return lastText;
        }
    }
    // The next datagram parsed; false after the timeout or for non-SIP bytes.
    bool Receive(CSIPPacket& out, int timeoutMs = 2000) {
        std::string text = ReceiveText(timeoutMs);
        return !text.empty() && out.Parse(text.c_str(), static_cast<int>(text.size()));
    }
    // How many datagrams arrive within the time.
    int Drain(int timeoutMs = 50) {
        int n = 0;
        while (!ReceiveText(timeoutMs).empty()) ++n;
        return n;
    }

    // Answers a received request (to its sender) with extra header lines ("Name: value\r\n").
    void Respond(const CSIPPacket& request, int code, const char* reason, const std::string& extra = "",
                 const std::string& body = "") {
        const CSIPMessage& m = request.Msg();
        std::string text = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
        for (const CKivString& via : m.vias) text += std::string("Via: ") + via.GetBuffer() + "\r\n";
        text += std::string("From: ") + m.from.GetBuffer() + "\r\n";
        text += std::string("To: ") + m.to.GetBuffer() + (m.toTag.IsEmpty() ? ";tag=" + tag : "") + "\r\n";
        text += std::string("Call-ID: ") + m.callId.GetBuffer() + "\r\n";
        text += std::string("CSeq: ") + m.cseq.GetBuffer() + "\r\n" + extra;
        if (!body.empty()) text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        SendText(text);
    }
    // Sends to the last sender, or to a port on 127.0.0.1.
    void SendText(const std::string& text, int port = 0) {
        sockaddr_in to = m_from;
        if (port) {
            to = sockaddr_in{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        }
        sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // A request from this peer to an engine port; toTag names the engine's side
    // of a dialog (requests inside one carry it).
    void SendRequest(int port, const std::string& method, const std::string& callId, const std::string& extra = "",
                     const std::string& body = "", int cseq = 1, const std::string& toTag = "") {
        std::string text = method + " sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                           std::to_string(m_port) + ";branch=z9hG4bK" + callId + std::to_string(cseq) +
                           (method == "ACK" ? "ack" : "") + "\r\nFrom: <sip:peer@127.0.0.1>;tag=p9\r\n"
                           "To: <sip:100@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n" +
                           (callId.empty() ? "" : "Call-ID: " + callId + "\r\n") + "CSeq: " + std::to_string(cseq) +
                           " " + method + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        SendText(text, port);
    }

    std::string lastText;  // the last datagram received, as it came
    std::string tag = "peer1";  // the To tag this peer's answers make

private:
    int m_fd;
    int m_port = 0;
    sockaddr_in m_from{};
};
