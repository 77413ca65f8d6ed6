#include "wine/heap_front/prologue.h"

#include <array>
#include <cstring>
#include <optional>

namespace CORE::heap_front {
namespace {

/// How an instruction goes on, as far as the bytes after it are concerned.
enum class Flow : uint8_t {
    on,       ///< to the next instruction, and a conditional branch also to its target
    call,     ///< to another function, which returns to the next instruction
    ends,     ///< elsewhere, never to the next one (a return, a jump, a trap)
    unknown,  ///< not an instruction of this reader
};

/// The length of an operand described by a ModRM byte at `at`, with its SIB byte and displacement; rip-relative
/// operands read or write data elsewhere, which is no concern here.
size_t operandLength(const uint8_t* at) {
    const uint8_t modRm = at[0];
    const uint8_t mod = modRm >> 6;
    const uint8_t rm = modRm & 7;
    if (mod == 3) return 1;
    size_t length = 1;
    if (rm == 4) {
        ++length;
        if (mod == 0 && (at[1] & 7) == 5) return length + 4;
    } else if (mod == 0 && rm == 5) {
        return length + 4;
    }
    return length + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

struct Instruction {
    size_t length = 0;
    Flow flow = Flow::unknown;
    std::optional<int32_t> displacement;  ///< of a branch, jump or call to a target nearby, from the instruction's end
};

/// Operations of one byte that take a ModRM operand and no immediate: add, or, and, sub, xor, cmp and test of
/// registers and memory, and mov and lea.
constexpr std::array<uint8_t, 20> kWithOperand{0x01, 0x03, 0x09, 0x0B, 0x21, 0x23, 0x29, 0x2B, 0x31, 0x33,
                                               0x39, 0x3B, 0x84, 0x85, 0x88, 0x89, 0x8A, 0x8B, 0x8D, 0x63};

bool among(const auto& table, uint8_t opcode) {
    for (const uint8_t known : table) {
        if (known == opcode) return true;
    }
    return false;
}

int32_t read32(const uint8_t* at) {
    int32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

Instruction decode(const uint8_t* start) {
    const uint8_t* at = start;
    const bool narrow = *at == 0x66;  // operand size of 16 bits
    if (narrow) ++at;
    bool wide = false;
    if ((*at & 0xF0) == 0x40) wide = (*at++ & 8) != 0;  // REX, whose W outweighs the operand size
    const size_t immediate = narrow && !wide ? 2 : 4;   // of an operation at the operand size
    const uint8_t opcode = *at++;
    const auto done = [&](size_t rest, Flow flow, std::optional<int32_t> displacement = {}) {
        // Processors differ on what the operand size does to a branch or a return, so none is read under it.
        if (narrow && (flow != Flow::on || displacement)) return Instruction{};
        return Instruction{static_cast<size_t>(at - start) + rest, flow, displacement};
    };

    if (opcode >= 0x50 && opcode <= 0x5F) return done(0, Flow::on);  // push, pop
    if (opcode == 0x90) return done(0, Flow::on);
    if (opcode >= 0xB8 && opcode <= 0xBF) return done(wide ? 8 : immediate, Flow::on);  // mov of an immediate
    if (among(kWithOperand, opcode)) return done(operandLength(at), Flow::on);
    if (opcode == 0x83 || opcode == 0xC6) return done(operandLength(at) + 1, Flow::on);
    if (opcode == 0x81 || opcode == 0xC7) return done(operandLength(at) + immediate, Flow::on);
    if (opcode == 0xF6) return done(operandLength(at) + (((*at >> 3) & 7) < 2 ? 1 : 0), Flow::on);
    if (opcode == 0xF7) return done(operandLength(at) + (((*at >> 3) & 7) < 2 ? immediate : 0), Flow::on);
    if (opcode >= 0x70 && opcode <= 0x7F) return done(1, Flow::on, static_cast<int8_t>(*at));
    if (opcode == 0xE8) return done(4, Flow::call, read32(at));
    if (opcode == 0xE9) return done(4, Flow::ends, read32(at));
    if (opcode == 0xEB) return done(1, Flow::ends, static_cast<int8_t>(*at));
    if (opcode == 0xC3 || opcode == 0xCC) return done(0, Flow::ends);
    if (opcode == 0xFF) {
        const uint8_t kind = (*at >> 3) & 7;
        if (kind == 2) return done(operandLength(at), Flow::call);
        if (kind == 4) return done(operandLength(at), Flow::ends);
        if (kind == 6) return done(operandLength(at), Flow::on);  // push
        return {};
    }
    if (opcode == 0x0F) {
        const uint8_t second = *at++;
        if (second == 0x1F) return done(operandLength(at), Flow::on);  // the long nop
        if (second >= 0x80 && second <= 0x8F) return done(4, Flow::on, read32(at));
        if ((second >= 0x90 && second <= 0x9F) || second == 0xB6 || second == 0xB7 || second == 0xBE || second == 0xBF)
            return done(operandLength(at), Flow::on);  // setcc, movzx, movsx
    }
    return {};
}

/// Whether a branch, jump or call that ends at `end` leads into the first `bytes` bytes.
bool leadsInto(size_t bytes, size_t end, std::optional<int32_t> displacement) {
    if (!displacement) return false;
    const auto target = static_cast<ptrdiff_t>(end) + *displacement;
    return target >= 0 && target < static_cast<ptrdiff_t>(bytes);
}

}  // namespace

const char* whyNotReplaceable(const uint8_t* entry, size_t bytes) noexcept {
    for (size_t offset = 0; offset < bytes;) {
        const Instruction instruction = decode(entry + offset);
        const size_t end = offset + instruction.length;
        if (instruction.flow == Flow::unknown) return "an instruction that this reader does not know";
        if (leadsInto(bytes, end, instruction.displacement)) return "a branch leads back into them";
        if (end < bytes && instruction.flow == Flow::ends) return "the function ends within them";
        if (end < bytes && instruction.flow == Flow::call) return "a call returns into them";
        offset = end;
    }
    return nullptr;
}

}  // namespace CORE::heap_front
