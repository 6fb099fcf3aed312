package main

import "fmt"

type T struct {
	A int
}

func (t *T) Run() error {
	fmt.Println(t.A)
	return nil
}
