import { x } from './x';

export class C {
  method(a: number): number {
    return a + 1;
  }
}

export function f() {
  const y = 2;
  return y;
}
