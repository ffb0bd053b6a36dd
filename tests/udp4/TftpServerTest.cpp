// The wire's TFTP server, read by a UDPv4 child acting as the client: plain
// lock-step transfers, option negotiation (blksize, tsize, timeout,
// windowsize), blocks large enough to travel in IPv4 fragments, the
// transfer-ID check, retransmission, and the errors a client can provoke.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/devices/TftpServer.h"
#include "tests/udp4/Udp4Fixture.h"

namespace udp4test {
namespace {

// A datagram from the server and the port it came from. Both accessors read big-endian words and
// give 0, which is no TFTP opcode, when the packet is too short; Number is the block of a DATA
// packet or the code of an ERROR.
struct Reply {
  uint16_t Port = 0;
  Bytes Data;
  uint16_t Opcode() const { return Data.size() >= 2 ? uint16_t(Data[0] << 8 | Data[1]) : 0; }
  uint16_t Number() const { return Data.size() >= 4 ? uint16_t(Data[2] << 8 | Data[3]) : 0; }
};

class TftpServerTest : public Udp4Test {
 protected:
  void SetUp() override {
    Udp4Test::SetUp();
    Root = "/tmp/udp4-tftp-" + std::to_string(getpid());
    std::system(("mkdir -p " + Root).c_str());
    Server = std::make_unique<host::TftpServer>(P, *Wire, host::TftpServerConfig{.Root = Root});
    Udp = NewChild();
    // Station port 0 leaves the choice to the driver. Remote port 0 lets replies from a transfer's
    // own port through, so Send has to name the destination port each time.
    EFI_UDP4_CONFIG_DATA C = Station(0, "10.0.0.3", 0);
    ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  }
  void TearDown() override {
    // The server was built on the wire, so it has to go before the base class takes the wire down.
    Server.reset();
    std::system(("rm -rf " + Root).c_str());
    Udp4Test::TearDown();
  }
  void WriteFile(const std::string &Name, const Bytes &Data) {
    std::ofstream Out(Root + "/" + Name, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Data.data()), std::streamsize(Data.size()));
  }
  void Send(uint16_t Port, const Bytes &Data, uint16_t FromPort = 0) {
    EFI_UDP4_SESSION_DATA Session = {};
    Session.DestinationPort = Port;
    Session.SourcePort = FromPort;
    Token Tx;
    Tx.SetTransmit(Data, 1, &Session);
    ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
    for (int Ms = 0; Ms < 100 && Tx.T.Status == EFI_NOT_READY; Ms++) {
      Run(1);  // the first one waits for ARP
    }
    ASSERT_EQ(Tx.T.Status, EFI_SUCCESS);
  }
  // Everything that came in; received datagrams are recycled.
  std::vector<Reply> Take(uint64_t Ms = 20) {
    Run(Ms);
    std::vector<Reply> Out;
    for (;;) {
      Token Rx;
      if (Udp->Receive(Udp, &Rx.T) != EFI_SUCCESS) break;
      Run(0);
      // Nothing was waiting, so the token is still queued in the driver; it has to be cancelled
      // before Rx and its event go away.
      if (Rx.T.Status != EFI_SUCCESS) {
        Udp->Cancel(Udp, &Rx.T);
        break;
      }
      Out.push_back({Rx.T.Packet.RxData->UdpSession.SourcePort, Rx.Received()});
      Rx.Recycle();
    }
    return Out;
  }
  // Joins opcode, file name, mode and option pairs, each string ended by a zero byte: Request("f")
  // is 00 01, f 00, octet 00, ten bytes. Opcode 1 reads and 2 writes.
  static Bytes Request(const std::string &Name, const std::vector<std::pair<std::string, std::string>> &Options = {},
                       uint16_t Opcode = 1) {
    Bytes R = {0, uint8_t(Opcode)};
    auto Put = [&](const std::string &S) {
      R.insert(R.end(), S.begin(), S.end());
      R.push_back(0);
    };
    Put(Name);
    Put("octet");
    for (auto &[K, V] : Options) {
      Put(K);
      Put(V);
    }
    return R;
  }
  static Bytes Ack(uint16_t Block) { return {0, 4, uint8_t(Block >> 8), uint8_t(Block)}; }

  // Reads Name to the end, acknowledging every Window-th block (and the
  // last); Options go into the request.
  Bytes ReadAll(const std::string &Name, const std::vector<std::pair<std::string, std::string>> &Options, size_t BlockSize,
                unsigned Window = 1) {
    Send(69, Request(Name, Options));
    Bytes Got;
    uint16_t Expected = 1;
    unsigned InWindow = 0;
    for (int Round = 0; Round < 100000; Round++) {
      std::vector<Reply> Replies = Take(20);
      if (Replies.empty()) {
        ADD_FAILURE() << "the server went quiet after block " << Expected - 1;
        return Got;
      }
      for (const Reply &R : Replies) {
        TidPort = R.Port;
        // An OACK is accepted by acknowledging block 0, after which DATA 1 is due; it does not
        // count towards the window.
        if (R.Opcode() == 6) {
          Send(R.Port, Ack(0));
          continue;
        }
        if (R.Opcode() != 3 || R.Number() != Expected) {
          ADD_FAILURE() << "unexpected packet " << R.Opcode() << "/" << R.Number();
          return Got;
        }
        Got.insert(Got.end(), R.Data.begin() + 4, R.Data.end());
        // While Expected is not 0, the check above proves at least four bytes, so the subtraction
        // cannot wrap. A short block ends the file: 4404 bytes at 1468 take three full blocks and
        // an empty fourth.
        bool Last = R.Data.size() - 4 < BlockSize;
        // For 98 blocks and a window of 8, acknowledgements go out after blocks 8, 16 and so on to
        // 96, then after 98, the short last one.
        if (++InWindow == Window || Last) {
          Send(R.Port, Ack(Expected));
          InWindow = 0;
        }
        Expected++;
        if (Last) {
          // Gives the last acknowledgement time to reach the server, so that TransfersDone is
          // current when the caller checks it.
          Run(5);
          return Got;
        }
      }
    }
    return Got;
  }

  std::string Root;
  std::unique_ptr<host::TftpServer> Server;
  EFI_UDP4_PROTOCOL *Udp = nullptr;
  uint16_t TidPort = 0;
};

TEST_F(TftpServerTest, LockStepWithoutOptions) {
  WriteFile("kernel", Pattern(5000));
  EXPECT_EQ(ReadAll("kernel", {}, 512), Pattern(5000));
  EXPECT_EQ(Server->TransfersDone(), 1u);
  // 5000 bytes are nine blocks of 512 and one of 392.
  EXPECT_EQ(Server->BlocksSent(), 10u);
  EXPECT_NE(TidPort, 69);
}

TEST_F(TftpServerTest, OptionsNegotiatedAndHonoured) {
  // BlockSize and Window are the values in force after negotiation, not always those asked for;
  // ReadAll needs them to spot the last block and to time its acknowledgements. Oack is the exact
  // set of options granted.
  struct Case {
    std::vector<std::pair<std::string, std::string>> Asked;
    size_t FileSize;
    size_t BlockSize;
    unsigned Window;
    std::map<std::string, std::string> Oack;
  } Cases[] = {
      {{{"blksize", "1468"}, {"tsize", "0"}}, 1468 * 3, 1468, 1, {{"blksize", "1468"}, {"tsize", "4404"}}},
      {{{"blksize", "1024"}, {"windowsize", "8"}}, 100000, 1024, 8, {{"blksize", "1024"}, {"windowsize", "8"}}},
      {{{"blksize", "65464"}, {"timeout", "3"}}, 200000, 65464, 1, {{"blksize", "65464"}, {"timeout", "3"}}},
      {{{"blksize", "4"}, {"windowsize", "0"}, {"color", "blue"}}, 700, 512, 1, {}},  // all out of range or unknown
  };
  for (const Case &K : Cases) {
    WriteFile("file", Pattern(K.FileSize, 3));
    EXPECT_EQ(ReadAll("file", K.Asked, K.BlockSize, K.Window), Pattern(K.FileSize, 3)) << K.BlockSize;
    EXPECT_EQ(Server->LastOack(), K.Oack) << K.BlockSize;
  }
  EXPECT_EQ(Server->TransfersDone(), 4u);
}

TEST_F(TftpServerTest, RefusedOptionsAndErrors) {
  Server = std::make_unique<host::TftpServer>(P, *Wire, host::TftpServerConfig{.Root = Root, .Refused = {"tsize"}});
  WriteFile("f", Pattern(10));
  EXPECT_EQ(ReadAll("f", {{"tsize", "0"}}, 512), Pattern(10));
  EXPECT_TRUE(Server->LastOack().empty());

  // Each packet must draw exactly one ERROR: code 1 is file not found, 2 access violation, 4
  // illegal operation.
  struct Case {
    Bytes Packet;
    uint16_t Code;
  } Cases[] = {
      {Request("missing"), 1},
      {Request("../etc/passwd"), 2},
      {Request("f", {}, 2), 2},          // a write
      {Bytes{0, 1, 'f', 0, 'o'}, 4},     // the mode is not terminated
      {Bytes{0, 9, 0}, 4},               // no such opcode
  };
  for (const Case &K : Cases) {
    Send(69, K.Packet);
    std::vector<Reply> R = Take();
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].Opcode(), 5);
    EXPECT_EQ(R[0].Number(), K.Code);
  }
}

TEST_F(TftpServerTest, ForeignTransferIdDuplicatesAndRetransmission) {
  WriteFile("f", Pattern(2000));
  Send(69, Request("f"));
  std::vector<Reply> R = Take();
  ASSERT_EQ(R.size(), 1u);
  uint16_t Tid = R[0].Port;
  Send(Tid, Ack(1));
  R = Take();
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Number(), 2);
  // A duplicate ACK in lock-step brings nothing (no Sorcerer's Apprentice).
  Send(Tid, Ack(1));
  EXPECT_TRUE(Take().empty());
  // Another port: ERROR 5 to it; the transfer goes on.
  EFI_UDP4_CONFIG_DATA Mode;
  // The driver chose the station port, so it is read back; the child does not receive on the port
  // one above it.
  ASSERT_EQ(Udp->GetModeData(Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  Send(Tid, Ack(2), uint16_t(Mode.StationPort + 1));
  EXPECT_TRUE(Take().empty());  // the error went to the other port
  EXPECT_EQ(Server->ErrorsSent(), 1u);
  // Silence: the server resends block 2 after its time-out.
  R = Take(1100);
  // Block 2 is still unacknowledged, since its ACK came from the wrong port. The wait holds one
  // time-out but not two, so exactly one copy arrives.
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Number(), 2);
  EXPECT_EQ(Server->Resent(), 1u);
  Send(Tid, Ack(2));
  R = Take();
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].Number(), 3);
  // Blocks 1 to 3 take 1536 of the 2000 bytes, so block 3 is full. The transfer stays open until
  // TearDown drops the server.
  EXPECT_EQ(R[0].Data.size(), 4u + 512);
}

}  // namespace
}  // namespace udp4test
