"""Tool module.

Does things.
"""
import os
from typing import (
    List,
)
from x import (a
    , b)
# top comment

CONSTANT = 3
__all__ = ["Tool"]
__version__
print("side effect")


@dataclass
class Tool(Base):
    """A tool."""
    x = 1
    # indented comment

    def run(self, args):
        """Run it.

        Returns nothing.
        """
        for a in args:
            print(a)

        return None

    @property
    async def name(self) -> str:

        """not a docstring"""
        return "tool"

def f(): return 1
def long_signature(
    a,
):
    def inner(x):
        return x
    return inner
	
if __name__ == '__main__':
    main()
