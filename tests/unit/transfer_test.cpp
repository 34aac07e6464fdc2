// Block reads, continue/stop bytes, write frames and acknowledgements.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

#include "fake_rs232.h"
#include "setup.h"

namespace {

using fake::Bytes;

class Transfer : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        cport_nr = 0;
        tarsellPcbVersion = 5;
        fake::ports[0].open = true;
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        std::fclose(file);
    }
    fake::Port& port() {
        return fake::ports[0];
    }
    Bytes file_bytes() {
        std::fflush(file);
        std::rewind(file);
        Bytes b;
        for (int c; (c = std::fgetc(file)) != EOF;) {
            b.push_back(static_cast<uint8_t>(c));
        }
        return b;
    }
    static Bytes run(uint8_t first, size_t n) {
        Bytes b(n);
        std::iota(b.begin(), b.end(), first);
        return b;
    }
    FILE* file = nullptr;
};

TEST_F(Transfer, SilentDeviceCostsTwentyThousandEmptyPolls) {
    EXPECT_EQ(com_read_bytes(file, 64), 0);
    EXPECT_EQ(port().empty_polls, 20000);
    EXPECT_TRUE(file_bytes().empty());
}

TEST_F(Transfer, BytesBeforeSilenceAreAlreadyInTheFile) {
    port().deliveries.push_back(run(0, 40));
    EXPECT_EQ(com_read_bytes(file, 64), 40);
    EXPECT_EQ(file_bytes(), run(0, 40));
    EXPECT_EQ(port().empty_polls, 20000);
}

TEST_F(Transfer, OverlongDeliveryIsPassedOnWhole) {
    port().deliveries.push_back(run(0, 30));
    port().deliveries.push_back(run(30, 64));
    EXPECT_EQ(com_read_bytes(file, 64), 94);
    EXPECT_EQ(file_bytes(), run(0, 94));
}

TEST_F(Transfer, EmptyPollsCountOverTheWholeCall) {
    for (int i = 0; i < 19999; i++) {
        port().deliveries.push_back({});
        if (i % 1000 == 0) {
            port().deliveries.push_back({1});
        }
    }
    port().deliveries.push_back({});
    port().deliveries.push_back({2});
    EXPECT_EQ(com_read_bytes(file, 64), 20) << "the 20 000th empty poll ends the call";
    EXPECT_EQ(port().deliveries.size(), 1u);
}

TEST_F(Transfer, WithoutAFileEachCallStoresFromTheStartOfReadBuffer) {
    port().deliveries.push_back(run(0, 64));
    port().deliveries.push_back(run(100, 64));
    EXPECT_EQ(com_read_bytes(nullptr, 64), 64);
    EXPECT_EQ(com_read_bytes(nullptr, 64), 64);
    EXPECT_EQ(Bytes(readBuffer, readBuffer + 64), run(100, 64));
}

TEST_F(Transfer, FailedPortEndsTheReadAtOnce) {
    port().failed = true;
    EXPECT_EQ(com_read_bytes(file, 64), 0);
    EXPECT_EQ(port().empty_polls, 1);
}

TEST_F(Transfer, ContinueAndStopBytesAreOneByteEach) {
    com_read_cont();
    com_read_stop();
    EXPECT_EQ(port().writes, (std::vector<Bytes>{{'1'}, {'0'}}));
    EXPECT_EQ(port().drains, 2);
}

TEST_F(Transfer, WriteFrameIsOneWriteOfCommandAndPayload) {
    Bytes payload = run(7, 64);
    std::fwrite(payload.data(), 1, payload.size(), file);
    std::rewind(file);
    com_write_bytes_from_file(0x84, file, 64);
    com_write_bytes_from_file(0x84, file, 0);
    ASSERT_EQ(port().writes.size(), 2u);
    Bytes frame{0x84};
    frame.insert(frame.end(), payload.begin(), payload.end());
    EXPECT_EQ(port().writes[0], frame);
    EXPECT_EQ(port().writes[1], Bytes{0x84}) << "count 0 sends the command byte alone";
    EXPECT_EQ(port().drains, 2);
}

TEST_F(Transfer, FramePastTheEndOfTheFileIsPaddedWithErasedBytes) {
    Bytes payload = run(1, 10);
    std::fwrite(payload.data(), 1, payload.size(), file);
    std::rewind(file);
    com_write_bytes_from_file(0x84, file, 64);
    ASSERT_EQ(port().writes.size(), 1u);
    Bytes frame{0x84};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(65, 0xFF);
    EXPECT_EQ(port().writes[0], frame);
}

TEST_F(Transfer, AcknowledgementWaitDropsOtherBytes) {
    port().deliveries.push_back({});
    port().deliveries.push_back({'0'});
    port().deliveries.push_back({0xAA});
    port().deliveries.push_back({'1'});
    port().deliveries.push_back({'9'});
    EXPECT_EQ(com_wait_for_ack(), 0);
    EXPECT_EQ(port().deliveries.size(), 1u) << "returns right after the '1'";
}

TEST_F(Transfer, AcknowledgementWaitEndsWhenThePortFails) {
    port().deliveries.push_back({'0'});
    port().failed = true;
    EXPECT_EQ(com_wait_for_ack(), 1);
}

}  // namespace
