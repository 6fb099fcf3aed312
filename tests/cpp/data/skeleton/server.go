// Package server runs the HTTP front end.
package server

import (
	"fmt"
	"net/http"
)

import "os"

const Version = "1.2"

var (
	defaultPort = 8080
)

type Server struct {
	Addr string `json:"addr"`

	// handlers by route
	routes map[string]http.Handler
}

type Handler interface {
	Serve(w http.ResponseWriter) error
}

type ID int

func (s *Server) Start() error {
	if s.Addr == "" {
		return fmt.Errorf("no address")
	}
	return nil
}

func version() string { return Version }

func New(
	addr string,
) *Server {
	var s Server
	s.Addr = addr
	return &s
}
