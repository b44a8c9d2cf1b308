// Block ids are outside text: the lookup must not be a CSS selector built from them.
import { afterEach, describe, expect, it } from "vitest";
import { blockFieldId, focusBlockField } from "../src/lib/dom";

class FakeField {
  focused = false;
  caret: number[] = [];
  focus() {
    this.focused = true;
  }
  setSelectionRange(a: number, b: number) {
    this.caret = [a, b];
  }
}

describe("focusBlockField", () => {
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).document;
    delete (globalThis as Record<string, unknown>).HTMLTextAreaElement;
    delete (globalThis as Record<string, unknown>).HTMLInputElement;
  });

  it.each([["plain-id"], ['x"], body, [id="y'], ["a b.c#d"], ["0193-401a"]])("finds the field of block %j by id", (blockId) => {
    const field = new FakeField();
    const asked: string[] = [];
    Object.assign(globalThis, {
      HTMLTextAreaElement: FakeField,
      HTMLInputElement: class {},
      document: {
        getElementById: (id: string) => {
          asked.push(id);
          return id === blockFieldId(blockId) ? field : null;
        },
        querySelector: () => {
          throw new Error("no selectors");
        },
      },
    });
    focusBlockField(blockId, 3);
    expect(asked).toEqual([`blk-${blockId}`]);
    expect(field.focused).toBe(true);
    expect(field.caret).toEqual([3, 3]);
  });
});
