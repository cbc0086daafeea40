#include "platform/ControlLink.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <vector>

namespace {

std::string SocketErrorText(int error) {
    char* text = nullptr;
    ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string said = text != nullptr ? text : "error " + std::to_string(error);
    if (text != nullptr)
        ::LocalFree(text);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.'))
        said.pop_back();
    return said;
}

// Winsock wants its start once per process before any socket.
bool SocketsStarted() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Whether the socket is ready to read (or write) within timeoutMs; -1 on an error.
int Ready(SOCKET socket, bool write, uint32_t timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval wait{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    const int result = ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait);
    return result == SOCKET_ERROR ? -1 : result;
}

std::string AddressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

class SocketStream : public ControlStream {
public:
    SocketStream(SOCKET socket, std::string peer) : socket_(socket), peer_(std::move(peer)) {}
    ~SocketStream() override { ::closesocket(socket_); }
    long Read(char* buffer, size_t size, uint32_t timeoutMs) override {
        const int ready = Ready(socket_, false, timeoutMs);
        if (ready <= 0)
            return ready < 0 ? -1 : 0;
        const int got = ::recv(socket_, buffer, static_cast<int>(size), 0);
        return got > 0 ? got : -1;
    }
    bool Write(const std::string& bytes, uint32_t timeoutMs) override {
        size_t sent = 0;
        while (sent < bytes.size()) {
            if (Ready(socket_, true, timeoutMs) <= 0)
                return false;
            const int done =
                ::send(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
            if (done == SOCKET_ERROR)
                return false;
            sent += static_cast<size_t>(done);
        }
        return true;
    }
    std::string Peer() const override { return peer_; }

private:
    SOCKET socket_;
    std::string peer_;
};

class SocketListener : public ControlListener {
public:
    SocketListener(SOCKET socket, std::string address)
        : socket_(socket), address_(std::move(address)) {}
    ~SocketListener() override { ::closesocket(socket_); }
    std::unique_ptr<ControlStream> Accept(uint32_t timeoutMs) override {
        if (Ready(socket_, false, timeoutMs) <= 0)
            return nullptr;
        sockaddr_storage peer{};
        int length = sizeof peer;
        const SOCKET accepted = ::accept(socket_, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted == INVALID_SOCKET)
            return nullptr;
        // Not passed on to the programs the station runs.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
        return std::make_unique<SocketStream>(accepted, AddressText(peer));
    }
    std::string Address() const override { return address_; }

private:
    SOCKET socket_;
    std::string address_;
};

std::string Unbracketed(const std::string& address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

std::wstring Widen(const std::string& text) {
    if (text.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

class LineStream : public ControlStream {
public:
    LineStream(HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    ~LineStream() override { ::CloseHandle(handle_); }
    long Read(char* buffer, size_t size, uint32_t timeoutMs) override {
        // Returns with the first bytes, or after the time.
        COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, timeoutMs, 0, 0};
        ::SetCommTimeouts(handle_, &timeouts);
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
            ::Sleep(timeoutMs);
            return 0;
        }
        return static_cast<long>(got);
    }
    bool Write(const std::string& bytes, uint32_t timeoutMs) override {
        COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 1000, 0, timeoutMs};
        ::SetCommTimeouts(handle_, &timeouts);
        DWORD done = 0;
        return ::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &done,
                           nullptr) &&
               done == bytes.size();
    }
    std::string Peer() const override { return name_; }

private:
    HANDLE handle_;
    std::string name_;
};

} // namespace

bool IsLoopbackAddress(const std::string& address) {
    if (!SocketsStarted())
        return false;
    const std::string host = Unbracketed(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::unique_ptr<ControlListener> ListenTcp(const std::string& address, uint16_t port,
                                           std::string& error) {
    if (!SocketsStarted()) {
        error = "Winsock did not start";
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string host = Unbracketed(address);
    if (const int failed =
            ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        failed != 0) {
        error = address + ": " + SocketErrorText(failed);
        return nullptr;
    }
    const SOCKET socket = ::WSASocketW(found->ai_family, found->ai_socktype, found->ai_protocol,
                                       nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        error = SocketErrorText(::WSAGetLastError());
        ::freeaddrinfo(found);
        return nullptr;
    }
    // No other program may take the same port from under it.
    const BOOL yes = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
    const bool bound = ::bind(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                       ::listen(socket, 8) == 0;
    ::freeaddrinfo(found);
    if (!bound) {
        error = address + ":" + std::to_string(port) + ": " + SocketErrorText(::WSAGetLastError());
        ::closesocket(socket);
        return nullptr;
    }
    sockaddr_storage local{};
    int length = sizeof local;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    return std::make_unique<SocketListener>(socket, AddressText(local));
}

std::unique_ptr<ControlStream> OpenControlLine(const std::string& device, int bitsPerSecond,
                                               std::string& error) {
    const std::wstring path = L"\\\\.\\" + Widen(device);
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = device + ": " + SocketErrorText(static_cast<int>(::GetLastError()));
        return nullptr;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(handle, &dcb);
    dcb.BaudRate = static_cast<DWORD>(bitsPerSecond);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!::SetCommState(handle, &dcb)) {
        error = device + ": " + SocketErrorText(static_cast<int>(::GetLastError()));
        ::CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<LineStream>(handle, device);
}
