import { describe, expect, it } from "vitest";
import { charCount } from "../src/lib/chars";

describe("charCount", () => {
  it.each<[string, string, number]>([
    ["empty", "", 0],
    ["Latin", "correct horse", 13],
    ["Cyrillic", "пароль", 6],
    ["emoji, two UTF-16 units each", "😀😀😀😀😀😀", 6],
    ["astral letters beside plain ones", "𝒜b𝒞d", 4],
    ["a combining mark counts on its own", "е\u0308", 2],
  ])("%s", (_name, text, n) => expect(charCount(text)).toBe(n));
});
