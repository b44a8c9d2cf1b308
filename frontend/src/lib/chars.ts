// Text length in characters (code points), the way the core and the server measure a password or
// a passphrase; String.length counts UTF-16 units, two for an emoji or any other astral character.
export const charCount = (text: string): number => Array.from(text).length;
