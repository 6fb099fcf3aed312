//! Crate docs.
#![allow(dead_code)]

use std::collections::HashMap;
use std::{
    fmt,
    io,
};
mod parser;
pub mod lexer;
pub use parser::Parser;

/// Maximum depth.
pub const MAX: usize = 8;
const fn helper() -> u8 { 1 }
pub(crate) const HIDDEN: u8 = 0;
type Map = HashMap<String, u8>;

// plain comment
#[derive(Debug)]
pub struct P {
    x: i32,

    y: i32,
}

pub trait Shape {
    fn area(&self) -> f64;
    fn name(&self) -> String {
        "shape".into()
    }
}

impl P {
    /// Makes a P.
    pub fn new(x: i32) -> Self {
        let y = x * 2;
        P { x, y }
    }

    const ORIGIN: i32 = 0;
    // internal
    fn sum(&self) -> i32 {
        self.x + self.y
    }
}

impl<T> Tr for S<T>
where
    T: Clone,
{
	fn get(&self) -> T {
		self.0.clone()
	}
}

impl Eq for P {}

pub enum Kind {
    A,
    B(u8),
}

pub fn f() -> u8 { 1 }

pub fn run(args: &[String]) -> Result<(), Error> {
    for a in args {
        println!("{}", a);
    }
    Ok(())
}

unsafe fn raw() {}
macro_rules! m {
    () => {};
}
