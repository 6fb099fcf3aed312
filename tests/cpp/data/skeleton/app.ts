/**
 * Application entry.
 */
import { a,
  b } from './ab';
import './polyfill'
const y = 1;
import type { T } from "./t";
// a plain comment
/* a block comment */

export async function main(args: string[]): Promise<void> {
  const app = new App();
  await app.run(args);
}

function tiny() { return 1; }

export class App extends Base {
  private count = 0;
  /** Builds the app. */
  constructor(opts) {
    super(opts);
  }
  static async load() {
    return new App();
  }
  get name() {
    return "app";
  }
  async run(args) {
    if (args) {
      this.count++;
    }
  }
  handler = () => {
    return 1;
  };
  render(): string;
}

export const handler = async () => {
  return 42;
};

let config = { debug: true };

export interface Options {
  verbose: boolean;

  level?: number;
}

type Pair = { a: number; b: number };

class Plain
{
  método() {
    return 1;
  }
}

export default {
  name: "x",
};

  function nested() {
    return 0;
  }
