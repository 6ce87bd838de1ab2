// The 8259: mask, end of interrupt, priority, nesting, and how IRQs reach program bodies.
// IRQs are raised the way a PC raises them: a UART's THR empty cause with OUT2 set.
#include <gtest/gtest.h>

#include <string>

#include "pc/host/machine/machine.h"
#include "pc/hw.h"
#include "pc/pc.h"

namespace {

constexpr uint16_t kCom1 = 0x3F8, kCom2 = 0x2F8; // IRQ 4, IRQ 3

void set_vector(uint8_t n, pc_far f) {
    pc_pokew(0, (uint16_t)(n * 4), f.off);
    pc_pokew(0, (uint16_t)(n * 4 + 2), f.seg);
}

// Raises the UART's interrupt line: OUT2 on, THR empty cause owed.
void raise(uint16_t base) {
    pc_outb(base + UART_MCR, UART_MCR_OUT2);
    pc_outb(base + UART_IER, UART_IER_THRI);
}
// Reading IIR while it reports THR empty takes the cause away: the line falls.
void lower(uint16_t base) { pc_inb(base + UART_IIR); }

void unmask(uint8_t irq) { pc_outb(0x21, (uint8_t)(pc_inb(0x21) & ~(1u << irq))); }

struct State {
    std::string trace;
    bool eoi = true;
    bool nest = false;  // the next run of body4 enables interrupts and raises IRQ 3
    bool clear = true;  // body4 takes its UART's cause away
    int depth4 = 0, max_depth4 = 0;
};
State g;

void body3() {
    g.trace += "3";
    lower(kCom2);
    if (g.eoi)
        pc_outb(0x20, 0x20);
}

void body4() {
    g.trace += "4";
    g.depth4++;
    if (g.depth4 > g.max_depth4)
        g.max_depth4 = g.depth4;
    bool nest = g.nest;
    g.nest = false;
    if (nest) {
        pc_sti();
        raise(kCom2); // higher priority: runs inside this body
        g.trace += "<";
        // Our own line falls and rises again: IRQ 4 stays held until our EOI.
        lower(kCom1);
        pc_outb(kCom1 + UART_IER, UART_IER_THRI);
        g.trace += ">";
    } else if (g.clear) {
        lower(kCom1);
    }
    g.depth4--;
    if (g.eoi)
        pc_outb(0x20, 0x20);
}

struct Pic : ::testing::Test {
    void SetUp() override {
        pcm::reset();
        g = State();
        set_vector(0x0B, pc_entry(body3));
        set_vector(0x0C, pc_entry(body4));
    }
};

TEST_F(Pic, SerialIrqsAreMaskedAtReset) {
    EXPECT_EQ(pcm::pic_mask() & 0x18, 0x18);
    EXPECT_EQ(pc_inb(0x21), pcm::pic_mask());
    EXPECT_EQ(pcm::pic_in_service(), 0);
    raise(kCom1);
    EXPECT_EQ(g.trace, "");
    EXPECT_EQ(pcm::pic_requests(), 0x10) << "requested, but masked";
}

TEST_F(Pic, UnmaskingDeliversAPendingRequest) {
    raise(kCom1);
    unmask(4);
    EXPECT_EQ(g.trace, "4");
    EXPECT_EQ(pcm::pic_in_service(), 0);
    EXPECT_EQ(pcm::pic_requests(), 0);
}

TEST_F(Pic, MaskWrittenBackHoldsARequestUntilUnmasked) {
    unmask(4);
    pc_outb(0x21, 0xFF);
    raise(kCom1);
    EXPECT_EQ(g.trace, "");
    pc_outb(0x21, 0xEF);
    EXPECT_EQ(g.trace, "4");
}

TEST_F(Pic, NothingIsDeliveredWhileInterruptsAreDisabled) {
    unmask(4);
    pc_cli();
    raise(kCom1);
    pc_inb(0x60);
    EXPECT_EQ(g.trace, "");
    pc_sti();
    EXPECT_EQ(g.trace, "4");
}

TEST_F(Pic, SetFlagsRestoresInterruptsAndDelivers) {
    unmask(4);
    uint16_t saved = pc_flags();
    pc_cli();
    raise(kCom1);
    EXPECT_EQ(pc_flags() & PC_IF, 0);
    pc_set_flags(saved);
    EXPECT_EQ(g.trace, "4");
}

TEST_F(Pic, HigherPriorityIsDeliveredFirst) {
    unmask(4);
    unmask(3);
    pc_cli();
    raise(kCom1);
    raise(kCom2);
    EXPECT_EQ(pcm::pic_requests(), 0x18);
    pc_sti();
    EXPECT_EQ(g.trace, "34");
}

TEST_F(Pic, HigherPriorityNestsAndOwnIrqWaitsForEoi) {
    g.nest = true;
    unmask(4);
    unmask(3);
    raise(kCom1);
    // IRQ 3 ran inside IRQ 4 ("4" then "3" before "<"); IRQ 4 was raised again inside its
    // own body but ran only after its EOI, not nested in itself.
    EXPECT_EQ(g.trace.substr(0, 5), "43<>4");
    EXPECT_EQ(g.max_depth4, 1);
    EXPECT_EQ(pcm::pic_in_service(), 0);
}

TEST_F(Pic, LowerPriorityWaitsWhileHigherIsInService) {
    g.eoi = false;
    unmask(4);
    unmask(3);
    raise(kCom2);
    EXPECT_EQ(g.trace, "3");
    EXPECT_EQ(pcm::pic_in_service(), 0x08);
    raise(kCom1);
    EXPECT_EQ(g.trace, "3") << "IRQ 4 must wait for the EOI of IRQ 3";
    g.eoi = true;
    pc_outb(0x20, 0x20);
    EXPECT_EQ(g.trace, "34");
    EXPECT_EQ(pcm::pic_in_service(), 0);
}

TEST_F(Pic, NonSpecificEoiClearsTheHighestPriorityInService) {
    g.eoi = false;
    g.nest = true;
    unmask(4);
    unmask(3);
    raise(kCom1);
    EXPECT_EQ(pcm::pic_in_service(), 0x18);
    pc_cli();
    pc_outb(0x20, 0x20);
    EXPECT_EQ(pcm::pic_in_service(), 0x10);
    pc_outb(0x20, 0x20);
    EXPECT_EQ(pcm::pic_in_service(), 0x00);
}

TEST_F(Pic, Ocw3SelectsInServiceOrRequestsForReads) {
    g.eoi = false;
    unmask(3);
    raise(kCom2);
    pc_cli();
    raise(kCom1); // masked: stays requested
    pc_outb(0x20, 0x0B);
    EXPECT_EQ(pc_inb(0x20), 0x08);
    pc_outb(0x20, 0x0A);
    EXPECT_EQ(pc_inb(0x20), 0x10);
}

TEST_F(Pic, RequestWithdrawnBeforeAcknowledgeIsNotDelivered) {
    unmask(4);
    pc_cli();
    raise(kCom1);
    lower(kCom1);
    EXPECT_EQ(pcm::pic_requests(), 0);
    pc_sti();
    EXPECT_EQ(g.trace, "");
}

TEST_F(Pic, LineStayingHighGivesNoSecondRequest) {
    // Edge-triggered: a cause the body leaves pending is not asked for again.
    g.clear = false;
    unmask(4);
    raise(kCom1);
    pcm::advance_us(1000);
    EXPECT_EQ(g.trace, "4");
    EXPECT_EQ(pcm::uart_regs(0).iir, UART_IIR_THRI);
}

TEST_F(Pic, EdgeWhileInServiceIsDeliveredAfterEoi) {
    g.eoi = false;
    unmask(4);
    pc_outb(kCom1 + UART_MCR, UART_MCR_OUT2);
    pc_outb(kCom1 + UART_IER, UART_IER_THRI | UART_IER_MSI);
    EXPECT_EQ(g.trace, "4"); // took the THR cause, no EOI yet
    pcm::scripted_line(0)->set_modem(pcm::now_us() + 10, UART_MSR_CTS);
    pcm::advance_us(100); // the modem cause raises the line again
    EXPECT_EQ(g.trace, "4");
    EXPECT_EQ(pcm::pic_requests(), 0x10);
    g.eoi = true;
    pc_outb(0x20, 0x20);
    EXPECT_EQ(g.trace, "44");
}

TEST_F(Pic, UnexpectedIrqOnTheBiosHandlerIsMaskedAndEnded) {
    set_vector(0x0C, pcm::vector(0x0D)); // the BIOS default
    unmask(4);
    raise(kCom1);
    EXPECT_EQ(pcm::pic_in_service(), 0);
    EXPECT_NE(pcm::pic_mask() & 0x10, 0);
}

TEST_F(Pic, HardwareInterruptThroughNullVectorIsAFault) {
    set_vector(0x0C, pc_far{0, 0});
    raise(kCom1);
    EXPECT_DEATH(unmask(4), "null vector");
}

} // namespace
