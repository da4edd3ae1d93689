// The network edge on loopback and without sockets: refusals of the listener
// configuration and the multicast groups, the TLS material, the connection results and
// the traffic dump, and the policy flags read from storage.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/ZelkorLog.h"
#include "storage/JsonModel.h"
#include "support/DriverHarness.h"
#include "support/LogCapture.h"
#include "support/RunUntil.h"
#include "support/TempDir.h"
#include "transport/UdpSocket.h"

namespace ZelkorTest {
namespace {

using boost::asio::ip::make_address;
using Strings = std::vector<std::string>;

// A driver that is not run, with the fake discovery.
struct Idle {
    Idle() { driver->UseDiscovery(discovery); }
    boost::asio::io_context io;
    std::shared_ptr<Zelkor::ZelkorDriver> driver = std::make_shared<Zelkor::ZelkorDriver>(io);
    std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>(driver);
};

// Port 0 and what the host lacks are refused; a network is kept for later. A group text
// is checked in one pass (a long one too) for four decimal numbers without leading
// zeros, with the lines it always had.
TEST(ListenerConfig, RefusalsAndMulticastGroups) {
    LogCapture log;
    ZelkorLog::TheLog().SetLevel(5);
    Idle idle;
    auto& driver = *idle.driver;
    std::vector<std::string> endpoints;
    EXPECT_EQ(driver.AddListener("192.0.2.1", 0) + driver.AddAllListeners(0, endpoints), 2);
    EXPECT_FALSE(driver.AddInterface("02:00:00:00:00:99", 0) || driver.AddNetwork("eth0", 0));
    EXPECT_EQ(log.Lines(), (Strings{"ZDRV ZK7800E Port zero passed to AddListener",
                                    "ZDRV ZK7805E Port zero passed to AddAllInterfaces",
                                    "ZDRV ZK7801E Port zero passed to AddInterface",
                                    "ZDRV ZK7818E Port zero passed to AddNetwork"}));
    EXPECT_EQ(driver.AddListener("192.0.2.1", 4197), 1);
    EXPECT_FALSE(driver.AddInterface("02:00:00:00:00:99", 4197));
    EXPECT_TRUE(driver.AddNetwork("zk-absent", 4197));

    std::string longText;
    for (int i = 0; i < 500000; ++i) {
        longText += "1.";
    }
    const std::vector<std::pair<std::string, const char*>> groups = {
        {"239.1.2.3", nullptr},
        {"239.1.2.3", nullptr},
        {"224.0.0.0", nullptr},
        {"192.168.0.1", "ZK7825E IP address not in multicast range (192.168.0.1)"},
        {"239.01.2.3", "ZK7823E Invalid IP address passed to AddMulticast (239.01.2.3)"},
        {"239.1.2.3.", "ZK7823E Invalid IP address passed to AddMulticast (239.1.2.3.)"},
        {"239.1.2", "ZK7823E Invalid IP address passed to AddMulticast (239.1.2)"},
        {"239.1.2.256", "ZK7823E Invalid IP address passed to AddMulticast (239.1.2.256)"},
        {"239.1.2.3\n", "ZK7823E Invalid IP address passed to AddMulticast (239.1.2.3\n)"},
        {longText, "ZK7823E Invalid IP address passed to AddMulticast (1.1.1.1.1."},
    };
    for (const auto& [text, line] : groups) {
        const std::size_t before = log.Lines().size();
        EXPECT_EQ(driver.AddMulticast(text), line == nullptr) << text.substr(0, 20);
        const Strings lines = log.Lines();
        ASSERT_EQ(lines.size(), before + (line ? 1 : 0)) << text.substr(0, 20);
        EXPECT_TRUE(!line || lines.back().rfind(std::string("ZDRV ") + line, 0) == 0) << lines.back().substr(0, 80);
    }
    EXPECT_TRUE(driver.RemoveMulticast("239.1.2.3") && driver.RemoveMulticast("239.9.9.9"));
    EXPECT_FALSE(driver.RemoveMulticast("239.1.2"));
    EXPECT_EQ(log.Count("ZK7827I Multicast address removed (239.1.2.3)"), 1u);
    EXPECT_EQ(log.Count("ZK7826E Invalid IP address passed to RemoveMulticast (239.1.2)"), 1u);
    Strings listed;
    driver.ListMulticast(listed);
    EXPECT_EQ(listed, Strings{"224.0.0.0"});
}

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

Owned<BIO, BIO_free> memory(const std::string& text) {
    return Owned<BIO, BIO_free>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A failing certificate step leaves both old texts; two threads at once install one
// pair (both regenerated, a certificate alone being no pair), which names the node, loads
// cleanly, and is kept; a bad file path empties its text.
TEST(TlsMaterial, BothTextsChangeTogetherAndTheGeneratedPairNamesTheNode) {
    LogCapture log;
    Idle idle;
    auto& driver = *idle.driver;
    std::string old = "old certificate";
    driver.SetCert(old);
    idle.discovery->SetGuid(std::string(65, 'g'));
    driver.InitCrypto();
    EXPECT_EQ(driver.GetCert() + "|" + driver.GetKey(), "old certificate|");

    const std::string guid = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    idle.discovery->SetGuid(guid);
    std::thread first([&] { driver.InitCrypto(); });
    std::thread second([&] { driver.InitCrypto(); });
    first.join();
    second.join();
    const std::string key = driver.GetKey();
    const std::string certificate = driver.GetCert();
    EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    const Owned<X509, X509_free> x509(PEM_read_bio_X509(memory(certificate).get(), nullptr, nullptr, nullptr));
    const Owned<EVP_PKEY, EVP_PKEY_free> pkey(PEM_read_bio_PrivateKey(memory(key).get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(x509 && pkey);
    EXPECT_EQ(X509_check_private_key(x509.get(), pkey.get()), 1);
    std::array<char, 256> subject{};
    X509_NAME_oneline(X509_get_subject_name(x509.get()), subject.data(), static_cast<int>(subject.size()));
    EXPECT_EQ(subject.data(),
              "/C=ZZ/ST=Unspecified/L=Unspecified/O=Zelkor/OU=Zelkor node/OU=Self-signed/OU=Generated/CN=" + guid);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x509.get()), X509_get_issuer_name(x509.get())), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x509.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(x509.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 2048);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509.get()), X509_get0_notAfter(x509.get())), 1);
    EXPECT_EQ(days * 86400L + seconds, 315576000L);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x509.get())), 0);
    driver.InitSSLContext();
    driver.InitCrypto();
    EXPECT_EQ(driver.GetCert(), certificate);
    EXPECT_EQ(log.Lines(), (Strings{"ZDRV ZK78FAW Unable to set certificate fields (" + std::string(65, 'g') + ")",
                                    "ZDRV ZK7850I Certificate and key automatically generated"}));

    TempDir dir;
    std::string none;
    std::string missing = dir.File("missing.pem");
    driver.SetKeyFile(none);
    driver.SetCertFile(missing);
    EXPECT_EQ(driver.GetKey(), key);
    EXPECT_EQ(driver.GetCert(), "");
    EXPECT_TRUE(log.Contains("ZK7832W Unable to apply cert from file (" + missing + ")"));
}

// Each result as "connected outgoing remote", prefixed "?" when its handle and socket
// are not the same connection, "local" when the local record is not empty.
class Results {
public:
    explicit Results(Zelkor::ZelkorDriver& driver)
        : _connection(driver.ConnectionResults().Connect([this](Zelkor::ConnectionResult& result) {
              const auto now = std::chrono::system_clock::now().time_since_epoch();
              const bool own = result.handle == Zelkor::ZelkorDriver::HandleOf(result.socket.get());
              const auto made = std::chrono::seconds(result.time);
              const bool fresh = made <= now && now - made < std::chrono::seconds(5);
              std::lock_guard<std::mutex> lock(_mutex);
              _results.push_back(std::string(own && fresh ? "" : "? ") + (result.local.port ? "local " : "") +
                                 (result.connected ? "connected " : "") + (result.outgoing ? "outgoing " : "") +
                                 result.remote.GetIPAddressStr() + ":" + std::to_string(result.remote.port));
          })) {}
    Strings Wait(std::size_t count) const {
        WaitUntil([&] {
            std::lock_guard<std::mutex> lock(_mutex);
            return _results.size() >= count;
        });
        std::lock_guard<std::mutex> lock(_mutex);
        return _results;
    }

private:
    mutable std::mutex _mutex;
    Strings _results;
    boost::signals2::scoped_connection _connection;
};

// Accepted, opened, refused by the peer's port, secured (no result; a controller follows
// up), refused by a failed handshake and so closed, closed (a loop turn after the closing
// handler).
TEST(SocketEvents, EveryConnectionEventHasItsResult) {
    DriverHarness harness;
    Results results(*harness.driver);
    harness.Start();
    RawPeer peer;
    const auto accepted = harness.Connect(peer);
    ASSERT_TRUE(accepted);
    const std::string peerAt = "127.0.0.1:" + std::to_string(peer.Socket().local_endpoint().port());
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor target(io, {make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::acceptor gone(io, {make_address("127.0.0.1"), 0});
    const unsigned short goneAt = gone.local_endpoint().port();
    gone.close();
    std::vector<std::shared_ptr<Zelkor::TcpSocket>> outgoing;
    for (const unsigned short port : {target.local_endpoint().port(), goneAt}) {
        outgoing.push_back(std::make_shared<Zelkor::TcpSocket>(harness.io, harness.driver->GetSSLContext(), true));
        outgoing.back()->SetSink(harness.driver.get());
        outgoing.back()->Connect(make_address("127.0.0.1"), port, "", nullptr);
        results.Wait(outgoing.size() + 1);
    }
    const std::string targetAt = "127.0.0.1:" + std::to_string(target.local_endpoint().port());
    EXPECT_EQ(results.Wait(3), (Strings{"connected " + peerAt, "connected outgoing " + targetAt, ":0"}));

    harness.OnLoop([&] { accepted->Handshake(); });
    ASSERT_TRUE(peer.StartTls());
    EXPECT_TRUE(WaitUntil([&] { return accepted->GetState() == Zelkor::TcpSocket::Tls; }));
    const std::vector<std::pair<bool, Strings>> followUps = {
        {false, {}}, {true, {"AuthenticateDeviceOf"}}, {false, {"AuthenticateDeviceOf", "SendKeepAliveDisco"}}};
    for (const auto& [owns, calls] : followUps) {
        harness.discovery->sendDiscos = !calls.empty();
        harness.discovery->ownsDevices = owns;
        const std::size_t before = harness.discovery->Calls().size();
        harness.OnLoop([&] { harness.driver->SocketSecured(accepted); });
        const Strings made = harness.discovery->Calls();
        EXPECT_EQ(Strings(made.begin() + static_cast<long>(before), made.end()), calls);
    }
    RawPeer plain;
    const auto second = harness.Connect(plain);
    ASSERT_TRUE(second);
    harness.OnLoop([&] { second->Handshake(); });
    plain.Send("starttls is no ClientHello\n");
    // Refused by its handshake, then closed: a stream nothing can pass on is not kept.
    EXPECT_EQ(results.Wait(5).back(), ":0");
    EXPECT_EQ(results.Wait(6).size(), 6u);
    EXPECT_TRUE(plain.WaitClosed());

    std::size_t duringClose = 0;
    harness.OnLoop([&] {
        accepted->Close();
        duringClose = results.Wait(0).size();
    });
    EXPECT_EQ(duringClose, 6u);
    EXPECT_EQ(results.Wait(7).size(), 7u);
    EXPECT_EQ(results.Wait(7).back(), ":0");
    // The peers' closes must not reach `results` from the loop while it goes.
    harness.Stop();
}

// Without a shared owner (the driver is going) a closing socket finds nothing to post
// to; a driver destroyed with a connection open detaches it and raises nothing.
TEST(SocketEvents, ADriverWithoutOwnerPostsNothingAndRaisesNothing) {
    boost::asio::io_context io;
    {
        Zelkor::ZelkorDriver unowned(io);
        const auto tcp = std::make_shared<Zelkor::TcpSocket>(io, unowned.GetSSLContext(), true);
        EXPECT_NO_THROW(unowned.SocketClosed(tcp));
        EXPECT_NO_THROW(unowned.CloseSocket(std::make_shared<Zelkor::UdpSocket>(io, 0)));
    }
    io.restart();
    EXPECT_EQ(io.poll(), 0u);

    boost::asio::io_context context;
    auto driver = std::make_shared<Zelkor::ZelkorDriver>(context);
    driver->UseDiscovery(std::make_shared<FakeDiscovery>(driver));
    Results results(*driver);
    AcceptTap tap(*driver);
    auto server = std::make_shared<Zelkor::TcpServer>(context, driver->GetSSLContext(), false);
    server->Subscribe(&tap);
    server->BindTo(make_address("127.0.0.1"), 0);
    const auto work = boost::asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server->LocalEndpoint()));
    EXPECT_EQ(results.Wait(1).size(), 1u);
    driver.reset();
    loop.join();
    EXPECT_EQ(tap.At(0)->Sink(), nullptr);
    server->Close();
    EXPECT_EQ(results.Wait(1).size(), 1u);
}

// An application's connection-result observer that throws costs the connection it was
// told of, nothing more: the listener goes on accepting and the next peers are served.
TEST(SocketEvents, AThrowingObserverCostsOneConnection) {
    LogCapture log;
    DriverHarness harness;
    std::atomic<int> told{0};
    auto observer = harness.driver->ConnectionResults().Connect([&](Zelkor::ConnectionResult& result) {
        if (result.connected && ++told == 1) {
            throw std::runtime_error("observer failed");
        }
    });
    harness.Start();
    RawPeer first, second, third;
    ASSERT_TRUE(first.Connect(harness.server->LocalEndpoint()));
    EXPECT_TRUE(first.WaitClosed());
    for (RawPeer* peer : {&second, &third}) {
        ASSERT_TRUE(harness.Connect(*peer));
        peer->Send("hello {\"n\":1}\n");
        EXPECT_EQ(peer->ReadLine(), "@hello {\"n\":1}\n");
    }
    EXPECT_EQ(log.Count("ZK7270E Sink call failed, closing conn: "), 1u);
    harness.Stop();
    observer.disconnect();
}

TEST(SocketEvents, TrafficDumpLines) {
    LogCapture log;
    Idle idle;
    auto& driver = *idle.driver;
    const boost::asio::ip::tcp::endpoint tcp4(make_address("127.0.0.1"), 4197);
    driver.LogTraffic(true, tcp4, "ls {}\n", false);
    driver.DumpTraffic(true);
    driver.LogTraffic(true, tcp4, "ls {}\n", false);
    driver.LogTraffic(false, {make_address("fd00::1"), 4197}, "@ls {\"path\":\"/\"}\n", true);
    driver.LogTraffic(false, boost::asio::ip::udp::endpoint(make_address("10.0.0.1"), 4197), "disco\n");
    EXPECT_EQ(log.Lines(), (Strings{"ZDRV ZDUMP   IN  TCP 127.0.0.1:4197        ls {}",
                                    "ZDRV ZDUMP   OUT TLS [fd00::1]:4197        @ls {\"path\":\"/\"}",
                                    "ZDRV ZDUMP   OUT UDP 10.0.0.1:4197         disco"}));
}

TEST(LocalNetwork, PolicyFlagsComeFromStorageAndOnlyABooleanCounts) {
    // The stored parameter (type and value), the answer, the line it costs.
    const std::vector<std::array<const char*, 4>> rows = {
        {"boolean", "true", "1", ""},
        {"boolean", "false", "", ""},
        {"string", "\"true\"", "", "ZK7883E ParentPathsAllowed: Parameter is not boolean"},
        {nullptr, nullptr, "", "ZK7884W ParentPathsAllowed: Parameter not found"}};
    for (const auto& [type, value, allowed, line] : rows) {
        LogCapture log;
        ZelkorLog::TheLog().SetLevel(5);
        boost::asio::io_context io;
        auto driver = std::make_shared<Zelkor::ZelkorDriver>(io);
        EXPECT_FALSE(driver->ParentPathsAllowed());
        const std::string flag =
            type ? std::string(R"({".kind":"param",".type":")") + type + R"(",".value":)" + value + "}" : "";
        const std::string rules = type ? R"(,"security":{".kind":"obj","allowparentpaths":)" + flag +
                                             R"(},"connect":{".kind":"obj","lazy":)" + flag + "}"
                                       : "";
        driver->InitDiscovery(std::make_shared<Zelkor::JsonModel>(
            R"({"configuration":{".kind":"obj","network":{".kind":"obj","rules":{".kind":"obj")" + rules + "}}}}"));
        EXPECT_EQ(driver->ParentPathsAllowed(), *allowed != 0) << type;
        EXPECT_EQ(driver->ConnectionPolicyIsLazy(), *allowed != 0) << type;
        EXPECT_EQ(log.Count("ParentPathsAllowed"), *line ? 1u : 0u) << type;
        EXPECT_TRUE(!*line || log.Contains(line));
        driver->Stop();
    }
}

}  // namespace
}  // namespace ZelkorTest
