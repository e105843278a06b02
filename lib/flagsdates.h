// Bit flags of 16-bit flag words, 16-bit rotates and shifts, and packed DOS
// dates and times. Truth values are -1 and 0; arithmetic wraps at 16 bits.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// Flag n counts from 1: flag n is the bit of value 2^(n-1), n taken mod 16.
void FlagSet(int16_t& flags, int16_t n);
void FlagClear(int16_t& flags, int16_t n);
void FlagToggle(int16_t& flags, int16_t n);
int16_t FlagTest(int16_t flags, int16_t n);

int16_t TestBit0(int16_t flags);
int16_t TestBit1(int16_t flags);
int16_t TestBit2(int16_t flags);
int16_t TestBit3(int16_t flags);
int16_t TestBit4(int16_t flags);
int16_t TestBit5(int16_t flags);
int16_t TestBit6(int16_t flags);
int16_t TestBit7(int16_t flags);
int16_t TestBit8(int16_t flags);
int16_t TestBit9(int16_t flags);
int16_t TestBit10(int16_t flags);
int16_t TestBit11(int16_t flags);
int16_t TestBit12(int16_t flags);
int16_t TestBit13(int16_t flags);
int16_t TestBit14(int16_t flags);
int16_t TestBit15(int16_t flags);

// The count is taken modulo 32.
int16_t RotateLeft(int16_t value, int16_t count);
int16_t RotateRight(int16_t value, int16_t count);
int16_t ShiftLeft(int16_t value, int16_t count);
int16_t ShiftRight(int16_t value, int16_t count);  // logical

int16_t PackDate(int16_t day, int16_t month, int16_t year);
void UnpackDate(int16_t packed, int16_t& day, int16_t& month, int16_t& year);
int16_t PackTimeText(const std::string& text);  // "hh:mm:ss"
int16_t WeekdayToday();                         // 0 = Sunday

}  // namespace stormhold
