export const { a, b: [c, ...d], ...e } = obj;
export function f() { return 1 / 2 / 3; }
export * as all from 'lib';
// comment
/* block */
