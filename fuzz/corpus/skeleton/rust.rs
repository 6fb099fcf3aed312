use std::io;

pub struct S {
    a: i32,
}

impl S {
    pub fn new() -> Self {
        S { a: 1 }
    }
}

fn helper(x: i32) -> i32 {
    x * 2
}
