package com.example.data

import kotlinx.coroutines.flow.Flow

data class User(val id: Int, val name: String)

sealed class Result {
    object Loading : Result()
}

open class Repo(private val api: Api) {
    private val cache = mutableMapOf<Int, User>()

    suspend fun load(id: Int): User {
        val user = api.fetch(id)
        cache[id] = user
        return user
    }

    fun clear() {
        cache.clear()
    }

    override fun toString(): String {
        return "Repo(${cache.size})"
    }
}

fun main() {
    println("hi")
}
